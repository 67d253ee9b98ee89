#!/usr/bin/env bash
# Builds ravik and runs its tests in named stages:
#   setup     install the Debian packages (scripts/setup.sh)
#   test      release build, the whole suite (unit, CLI, host example, exports)
#   sanitize  the whole suite again under ASan + UBSan
#   tsan      the tests that convert on several threads, under ThreadSanitizer (clang-14)
#   fuzz      every fuzz target: its kept inputs replayed, then a fixed number
#             of runs from a fixed seed (FUZZ_SECONDS caps each target's time)
# With no arguments every stage runs, in this order.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(setup test sanitize tsan fuzz)

stage_setup() {
  local extras=()
  # clang-14 and its sanitizer runtimes come with the fuzz extras.
  for s in "${stages[@]}"; do [ "$s" = fuzz ] || [ "$s" = tsan ] && extras+=(fuzz); done
  bash scripts/setup.sh "${extras[@]}"
}

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

stage_test() { build_and_test build/release; }

# Optimised as RelWithDebInfo but without NDEBUG, so that asserts inside the
# codec libraries that an input can reach abort the tests.
stage_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build/sanitize -DRAVIK_SANITIZE=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g"
}

# The core converts on many threads of one process; these tests do so.
threaded_tests=(pipeline_test plan_test)
stage_tsan() {
  local flags=-fsanitize=thread
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_BUILD_CLI=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_FLAGS=$flags -DCMAKE_CXX_FLAGS=$flags \
    -DCMAKE_EXE_LINKER_FLAGS=$flags -DCMAKE_SHARED_LINKER_FLAGS=$flags >/dev/null
  cmake --build build/tsan -j "$jobs" --target "${threaded_tests[@]}" >build/tsan/build.log 2>&1 ||
    { tail -n 40 build/tsan/build.log; return 1; }
  for t in "${threaded_tests[@]}"; do
    TSAN_OPTIONS=halt_on_error=1 "build/tsan/tests/$t" --gtest_brief=1
  done
}

stage_fuzz() {
  if [ -x fuzz/run.sh ]; then
    bash fuzz/run.sh ${FUZZ_SECONDS:+"$FUZZ_SECONDS"}
  else
    echo "no fuzz targets yet"
  fi
}

for s in "${stages[@]}"; do
  case "$s" in
    setup|test|sanitize|tsan|fuzz) echo "== stage: $s"; "stage_$s" ;;
    *) echo "run_tests.sh: unknown stage '$s'" >&2; exit 2 ;;
  esac
done
echo "== all stages passed: ${stages[*]}"
