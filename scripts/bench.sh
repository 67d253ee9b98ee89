#!/usr/bin/env bash
# Reproduces docs/benchmarks.md: installs the peers when missing, builds the
# benchmark, then times ravik stage by stage and as a process
# against libvips, ImageMagick, Pillow and cwebp/dwebp on pictures it makes
# itself, checks the targets and writes the tables and the plot.
#   bash scripts/bench.sh                 results in build/bench-work/
#   bash scripts/bench.sh --update-docs   also rewrite docs/benchmarks.md's tables and plot
#   bash scripts/bench.sh --quick         one run per case at 4 and 24 MP, for a smoke test
# RAVIK_BENCH_BUILD and RAVIK_BENCH_WORK override the build and work folders.
# Timings are only as steady as the machine: run it on an otherwise idle one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${RAVIK_BENCH_BUILD:-build/bench}
work=${RAVIK_BENCH_WORK:-build/bench-work}
run_args=()
for arg in "$@"; do
  case "$arg" in
    --update-docs) run_args+=(--docs docs) ;;
    --quick) run_args+=(--quick) ;;
    *) echo "bench.sh: unknown option '$arg' (expected --update-docs or --quick)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_BUILD_BENCH=ON -DRAVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target ravik_bench watermark_bench ravik_cli >/dev/null
mkdir -p "$work"
# The system Python, which has Debian's Pillow and matplotlib.
/usr/bin/python3 bench/run.py --build "$build" --work "$work" "${run_args[@]}"
