#!/usr/bin/env bash
# Builds ravik and runs its tests in named stages:
#   setup     install the Debian packages (scripts/setup.sh)
#   test      release build, the whole suite (unit, CLI, host example, exports)
#   sanitize  the whole suite again under ASan + UBSan
#   tsan      the tests that convert on several threads, under ThreadSanitizer (clang-14)
#   fuzz      every fuzz target: its kept inputs replayed, then a fixed number
#             of runs from a fixed seed (FUZZ_SECONDS caps each target's time)
# With no arguments every stage runs, in this order.
# Each stage's full output goes to build/logs/STAGE.log; one line per stage is
# printed (and the log's last lines when it fails), then a last line
# "ravik: N passed, N failed" summed over the test stages' ctest runs.
# RAVIK_JOBS sets the build and test parallelism (default: the CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${RAVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=build/logs
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(setup test sanitize tsan fuzz)
for s in "${stages[@]}"; do
  case "$s" in
    setup|test|sanitize|tsan|fuzz) ;;
    *) echo "run_tests.sh: unknown stage '$s'" >&2; exit 2 ;;
  esac
done

stage_setup() {
  local extras=() s
  # clang-14 and its sanitizer runtimes come with the fuzz extras.
  for s in "${stages[@]}"; do [ "$s" = fuzz ] || [ "$s" = tsan ] && extras+=(fuzz); done
  bash scripts/setup.sh "${extras[@]}"
}

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

stage_test() { build_and_test build/release; }

# Optimised as RelWithDebInfo but without NDEBUG, so that asserts inside the
# codec libraries that an input can reach abort the tests. Leaks are
# matched against tests/lsan.supp on whole stacks (the libraries have no
# frame pointers to unwind by).
stage_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$(pwd)/tests/lsan.supp:fast_unwind_on_malloc=0 \
    build_and_test build/sanitize -DRAVIK_SANITIZE=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g"
}

# The core converts on many threads of one process, sharing a run's font and
# logo; these tests do so. The PNG writer compresses on several: its tests
# of that (the others run the CLI, which this build leaves out).
threaded_tests=(pipeline_test plan_test watermark_test)
# Of watermark_test, the threads alone (the tool is not built here).
declare -A threaded_filter=([watermark_test]="*Threads*")
threaded_writer_tests='DeflateBands.*:PngFromRowsStream.Bands*'
stage_tsan() {
  local flags=-fsanitize=thread
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_BUILD_CLI=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_FLAGS=$flags -DCMAKE_CXX_FLAGS=$flags \
    -DCMAKE_EXE_LINKER_FLAGS=$flags -DCMAKE_SHARED_LINKER_FLAGS=$flags
  cmake --build build/tsan -j "$jobs" --target "${threaded_tests[@]}" writers_test
  for t in "${threaded_tests[@]}"; do
    TSAN_OPTIONS=halt_on_error=1 "build/tsan/tests/$t" --gtest_brief=1 \
      ${threaded_filter[$t]:+--gtest_filter="${threaded_filter[$t]}"}
  done
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/writers_test --gtest_brief=1 --gtest_filter="$threaded_writer_tests"
}

stage_fuzz() {
  if [ -x fuzz/run.sh ]; then
    bash fuzz/run.sh ${FUZZ_SECONDS:+"$FUZZ_SECONDS"}
  else
    echo "no fuzz targets yet"
  fi
}

passed=0
failed=0
note=""
# Adds the counts of ctest's summary line ("98% tests passed, 3 tests failed
# out of 230") in log $1 to the totals and sets note to " (N tests, F failed)".
count_tests() {
  local counts
  counts=$(sed -n 's/^[0-9]*% tests\{0,1\} passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -n 1)
  [ -n "$counts" ] || return 0
  set -- $counts
  passed=$((passed + $2 - $1))
  failed=$((failed + $1))
  note=" ($2 tests, $1 failed)"
}

# Adds the tests of gtest's "[  PASSED  ] N tests." lines in log $1.
count_gtests() {
  local n
  n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }')
  passed=$((passed + n))
  note=" ($n tests)"
}

# Sets note to what the fuzz stage did: targets and runs, from libFuzzer's stats.
fuzz_note() {
  local targets runs
  targets=$(grep -c '^== fuzz_.*: replaying' "$1" || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | awk '{ s += $1 } END { print s + 0 }')
  note=" ($targets targets, $runs runs)"
}

mkdir -p "$logs"
for s in "${stages[@]}"; do
  log="$logs/$s.log"
  start=$SECONDS
  note=""
  if "stage_$s" >"$log" 2>&1; then
    case "$s" in
      test|sanitize) count_tests "$log" ;;
      tsan) count_gtests "$log" ;;
      fuzz) fuzz_note "$log" ;;
    esac
    echo "== $s: passed in $((SECONDS - start)) s$note, log $log"
  else
    case "$s" in test|sanitize) count_tests "$log" ;; esac
    echo "== $s: FAILED after $((SECONDS - start)) s$note; the end of $log:"
    tail -n 60 "$log" | sed 's/^/   /'
    echo "ravik: $passed passed, $failed failed"
    exit 1
  fi
done
echo "== all stages passed: ${stages[*]}"
echo "ravik: $passed passed, $failed failed"
