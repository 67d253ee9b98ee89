#!/bin/sh
# Builds ravik inside another CMake project (tests/subproject_consumer, which
# add_subdirectory()s the source tree) configured as a host project may be:
# no build type, flags of its own. ravik must add the library and
# ravik::ravik and nothing else (no tool, module, tests or benchmarks, no
# install rules, no cpack configuration), leave the build type unset, and
# compile every unit with the host's flags alone (none of its own -O3).
# The host example linked to ravik::ravik must then write what the build
# tree's host example writes, byte for byte.
#
# usage: subproject_check.sh SOURCE_DIR CC CXX REFERENCE_HOST
set -eu
src=$1 cc=$2 cxx=$3 reference=$4
cmake=${CMAKE:-cmake}
ctest=${CTEST:-ctest}
fixture=$src/tests/fixtures/gradient_1000x500.png
flags="-O1 -g0"

fail() {
    echo "subproject check: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/ravik-subproject.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
b=$work/build
"$cmake" -S "$src/tests/subproject_consumer" -B "$b" -DRAVIK_SOURCE_DIR="$src" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/cmake.log" 2>&1 || {
    cat "$work/cmake.log" >&2
    fail "configure failed"
}

grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$b/CMakeCache.txt" || fail "the build type was set: $(grep '^CMAKE_BUILD_TYPE:' "$b/CMakeCache.txt")"
[ ! -e "$b/CPackConfig.cmake" ] || fail "ravik configured cpack"
[ ! -e "$b/ravik/tests" ] && [ ! -e "$b/ravik/cli" ] || fail "ravik added its tests or its tool"
"$cmake" --build "$b" --target help >"$work/targets"
for t in ravik_cli ravik_python ravik_testutil ravik_bench; do
    ! grep -q "\.\.\. $t$" "$work/targets" || fail "ravik added the target $t"
done
"$ctest" --test-dir "$b" -N >"$work/ctest.log" 2>&1 || true
grep -q '^Total Tests: 0$' "$work/ctest.log" || fail "ravik added tests: $(cat "$work/ctest.log")"
# Every compile of a ravik unit: the host's flags, no -O3.
grep '"command"' "$b/compile_commands.json" | grep -F "$src/src/" >"$work/compiles" || fail "no ravik unit compiled"
! grep -q -e '-O3' -e '-O2' "$work/compiles" || fail "ravik adds its own optimisation: $(grep -e -O3 -e -O2 "$work/compiles" | head -n 1)"
[ "$(grep -cF -- "$flags" "$work/compiles")" -eq "$(wc -l <"$work/compiles")" ] || fail "a ravik unit lacks the host's flags"

"$cmake" --build "$b" --target host --parallel 2 >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    fail "build failed"
}
"$cmake" --install "$b" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
[ -z "$(find "$work/prefix" ! -type d 2>/dev/null)" ] || fail "ravik installed files: $(find "$work/prefix" ! -type d)"

stats=$("$b/host" "$fixture" "$work/out.png") || fail "the host program failed"
"$reference" "$fixture" "$work/reference.png" >/dev/null || fail "the build tree's host example failed"
cmp "$work/reference.png" "$work/out.png" || fail "the embedded library wrote another picture"
header=$(od -An -tx1 -N24 "$work/out.png" | tr -d ' \n')
[ "$header" = 89504e470d0a1a0a0000000d494844520000032000000190 ] || fail "output is not an 800x400 PNG (header $header)"
out_size=$(wc -c <"$work/out.png" | tr -d ' ')
in_size=$(wc -c <"$fixture" | tr -d ' ')
[ "$stats" = "{\"processed\":1,\"failed\":0,\"total_input_bytes\":$in_size,\"total_output_bytes\":$out_size}" ] ||
    fail "printed '$stats'"
echo "subproject check ok"
