#!/bin/sh
# Installs the build tree into a temporary prefix, checks what landed there,
# then builds the C host example against the installed tree twice (through
# pkg-config and through the CMake package) and runs both programs.
#
# usage: install_check.sh BUILD_DIR SOURCE_DIR CC VERSION BINDIR LIBDIR INCLUDEDIR MANDIR [CFLAGS]
# CFLAGS is given to both host builds; a sanitizer build passes its
# -fsanitize flags there, since its library needs the sanitizer runtime.
set -eu
build=$1 src=$2 cc=$3 version=$4 bindir=$5 libdir=$6 includedir=$7 mandir=$8
cflags=${9:-}
cmake=${CMAKE:-cmake}
major=${version%%.*}
fixture=$src/tests/fixtures/gradient_1000x500.png

fail() {
    echo "install check: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/ravik-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}
lib=$prefix/$libdir

# The library and its SONAME links.
[ -f "$lib/libravik.so.$version" ] && [ ! -L "$lib/libravik.so.$version" ] ||
    fail "missing $lib/libravik.so.$version"
[ "$(readlink "$lib/libravik.so.$major")" = "libravik.so.$version" ] ||
    fail "libravik.so.$major does not link to libravik.so.$version"
[ "$(readlink "$lib/libravik.so")" = "libravik.so.$major" ] ||
    fail "libravik.so does not link to libravik.so.$major"
soname=$(readelf -d "$lib/libravik.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libravik.so.$major" ] || fail "SONAME is '$soname'"
[ ! -e "$lib/libravik_core.a" ] || fail "the internal core library was installed"

cmp -s "$prefix/$includedir/ravik.h" "$src/include/ravik.h" || fail "ravik.h not installed"
cmp -s "$prefix/$mandir/man1/ravik.1" "$src/cli/ravik.1" || fail "man page not installed"
[ "$("$prefix/$bindir/ravik" --version | sed -n 1p)" = "ravik $version" ] || fail "installed CLI does not run"

# Only ravik::ravik is exported, and it names no build-tree target.
targets=$lib/cmake/ravik/ravikTargets.cmake
[ -f "$lib/cmake/ravik/ravikConfig.cmake" ] && [ -f "$lib/cmake/ravik/ravikConfigVersion.cmake" ] &&
    [ -f "$targets" ] || fail "CMake package incomplete"
exported=$(sed -n 's/^add_library(\([^ ]*\) .*/\1/p' "$targets")
[ "$exported" = "ravik::ravik" ] || fail "exported targets: $exported"
! grep -q -e PkgConfig:: -e ravik_core -e "$build" "$targets" || fail "$targets refers to the build"

# Runs one host program on the fixture and checks the statistics it prints
# against the files, and the output picture's PNG header (800x400: the
# 1000x500 fixture fitted into the example's 800x600 box).
check_host() {
    name=$1
    shift
    out=$work/$name.png
    stats=$("$@" "$fixture" "$out") || fail "$name: host program failed"
    in_size=$(wc -c <"$fixture" | tr -d ' ')
    out_size=$(wc -c <"$out" | tr -d ' ')
    expected="{\"processed\":1,\"failed\":0,\"total_input_bytes\":$in_size,\"total_output_bytes\":$out_size}"
    [ "$stats" = "$expected" ] || fail "$name: printed '$stats', expected '$expected'"
    header=$(od -An -tx1 -N24 "$out" | tr -d ' \n')
    [ "$header" = 89504e470d0a1a0a0000000d494844520000032000000190 ] ||
        fail "$name: output is not an 800x400 PNG (header $header)"
    err=$("$@" "$work/missing.png" "$work/x.png" 2>&1 >/dev/null) && fail "$name: missing input accepted"
    [ "$err" = "process_file: cannot read $work/missing.png" ] || fail "$name: reported '$err'"
}

# pkg-config: the prefix comes from where ravik.pc lies.
export PKG_CONFIG_PATH="$lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
[ "$(pkg-config --modversion ravik)" = "$version" ] || fail "pkg-config does not find ravik $version"
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/host_pc" "$src/examples/host.c" \
    $(pkg-config --cflags --libs ravik) || fail "pkg-config build failed"
check_host pkg-config env LD_LIBRARY_PATH="$lib" "$work/host_pc"

# CMake: find_package(ravik 1) through CMAKE_PREFIX_PATH; the build RPATH
# points at the installed library. A major version the package is not
# compatible with is refused.
consumer=$src/tests/install_consumer
"$cmake" -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$cflags" -DRAVIK_HOST_SOURCE="$src/examples/host.c" >"$work/cmake.log" 2>&1 &&
    "$cmake" --build "$work/cmake" >>"$work/cmake.log" 2>&1 || {
    cat "$work/cmake.log" >&2
    fail "CMake consumer build failed"
}
grep -qx "ravik_DIR:PATH=$lib/cmake/ravik" "$work/cmake/CMakeCache.txt" || fail "CMake found another ravik"
check_host cmake "$work/cmake/host"
if "$cmake" -S "$consumer" -B "$work/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" -DRAVIK_WANTED_VERSION=$((major + 1)) \
    -DRAVIK_HOST_SOURCE="$src/examples/host.c" >/dev/null 2>&1; then
    fail "find_package(ravik $((major + 1))) accepted version $version"
fi
echo "install check ok: $prefix"
