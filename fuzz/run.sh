#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer, ASan + UBSan) if needed and
# runs each for SECONDS seconds (default 20), starting from its committed
# seed corpus. New corpus entries and any crash reproducer stay in the build
# directory. Exits non-zero when a target reports a finding.
#   fuzz/run.sh [SECONDS] [TARGET...]      targets: format convert exif
# Environment: FUZZ_BUILD_DIR (default build/fuzz), FUZZ_JOBS (parallel
# workers per target, default 1), FUZZ_BUILD_JOBS (compile jobs, default 4),
# FUZZ_ARGS (extra libFuzzer options).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(format convert exif)
build=$(realpath -m "${FUZZ_BUILD_DIR:-build/fuzz}")
root=$(pwd)
jobs=${FUZZ_JOBS:-1}

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVIK_BUILD_FUZZERS=ON -DRAVIK_BUILD_TESTS=OFF -DRAVIK_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

for t in "${targets[@]}"; do
  work="$build/fuzz-$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=2048
           -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [ -f "fuzz/$t/$t.dict" ] && options+=(-dict="$root/fuzz/$t/$t.dict")
  if [ "$jobs" -gt 1 ]; then options+=(-jobs="$jobs" -workers="$jobs"); fi
  echo "== fuzz_$t for ${seconds}s"
  # shellcheck disable=SC2086
  (cd "$work" && "$build/fuzz/fuzz_$t" "${options[@]}" ${FUZZ_ARGS:-} corpus "$root/fuzz/$t/corpus")
done
