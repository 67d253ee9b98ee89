#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer, ASan + UBSan) if needed, then
# for each target:
#  1. replays every kept input once: each file of its committed seed corpus
#     and each reproducer in tests/fixtures/crash/ (behind every header listed
#     in fuzz/<target>/fixture_headers, or as it is when there is no such
#     file), so that a regression names the file that shows it;
#  2. fuzzes it for a fixed number of runs (fuzz/<target>/runs; 20 s by time
#     for a target without one) from a fixed seed, in one process without
#     address randomisation, starting from its seed corpus in name order in a
#     fresh working corpus, with its dictionary fuzz/<target>/<target>.dict
#     when there is one. Two runs of one commit on one machine thus explore
#     alike; SECONDS (default 180) caps each target's time only as a safety
#     net.
# Exits non-zero when a target reports a finding (crash, leak, sanitizer
# report, timeout, out of memory).
#   fuzz/run.sh [SECONDS] [TARGET...]
# Targets are the folders fuzz/<name>/ holding fuzz_<name>.cpp (default: all).
# Environment: FUZZ_RUNS (runs per target instead of the committed count; -1
# runs until SECONDS), FUZZ_SEED (default 1), FUZZ_BUILD_DIR (default
# build/fuzz), FUZZ_JOBS (parallel workers per target, default 1; more than
# one is no longer reproducible), FUZZ_BUILD_JOBS (compile jobs, default 4),
# FUZZ_ARGS (extra libFuzzer options).
set -euo pipefail
cd "$(dirname "$0")/.."

root=$(pwd)
discovered=()
for dir in fuzz/*/; do
  name=$(basename "$dir")
  [ -f "fuzz/$name/fuzz_$name.cpp" ] && discovered+=("$name")
done

seconds=180
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${discovered[@]}")
for t in "${targets[@]}"; do
  if [ ! -f "fuzz/$t/fuzz_$t.cpp" ]; then
    echo "fuzz/run.sh: unknown target '$t' (known: ${discovered[*]})" >&2
    exit 2
  fi
done
build=$(realpath -m "${FUZZ_BUILD_DIR:-build/fuzz}")
jobs=${FUZZ_JOBS:-1}
seed=${FUZZ_SEED:-1}

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVIK_BUILD_FUZZERS=ON -DRAVIK_BUILD_TESTS=OFF -DRAVIK_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log" >&2; exit 1; }

limits=(-timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=2048)

# Comparisons of addresses feed libFuzzer's mutations too, so with address
# space randomisation two runs from one seed drift apart: run without it
# where the system allows that.
fixed_addresses=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed_addresses=(setarch "$(uname -m)" -R)
else
  echo "== fuzz/run.sh: cannot turn off address randomisation here; runs from one seed may differ"
fi

# Writes the replay inputs of target $1 into directory $2: every crash
# reproducer behind each header of fuzz/$1/fixture_headers (hex bytes, one
# header per line, '#' starts a comment), named h<N>-<reproducer> for the
# file's Nth header.
make_replay_inputs() {
  local t=$1 out=$2 headers=() line n f
  if [ -f "fuzz/$t/fixture_headers" ]; then
    while IFS= read -r line; do
      line=${line%%#*}
      line=${line//[[:space:]]/}
      [ -n "$line" ] && headers+=("$line")
    done <"fuzz/$t/fixture_headers"
  else
    headers=("")
  fi
  for f in tests/fixtures/crash/*; do
    [ -f "$f" ] || continue
    for n in "${!headers[@]}"; do
      { printf "$(sed 's/\(..\)/\\x\1/g' <<<"${headers[$n]}")"; cat "$f"; } >"$out/h$((n + 1))-$(basename "$f")"
    done
  done
}

# The files of the given folders that exist, one a line in name order.
files_in() {
  local d
  for d in "$@"; do if [ -d "$d" ]; then find "$d" -type f; fi; done | LC_ALL=C sort
}

for t in "${targets[@]}"; do
  work="$build/fuzz-$t"
  bin="$build/fuzz/fuzz_$t"
  rm -rf "$work/corpus" "$work/replay"
  mkdir -p "$work/corpus" "$work/replay" "$work/artifacts"

  make_replay_inputs "$t" "$work/replay"
  mapfile -t kept < <(files_in "$root/fuzz/$t/corpus" "$work/replay")
  echo "== fuzz_$t: replaying ${#kept[@]} kept inputs"
  if ! (cd "$work" && "$bin" "${limits[@]}" -artifact_prefix="$work/artifacts/" "${kept[@]}") >"$work/replay.log" 2>&1; then
    echo "== fuzz_$t: the end of $work/replay.log:" >&2
    tail -n 60 "$work/replay.log" >&2
    failed=$(grep '^Running: ' "$work/replay.log" | tail -n 1 | sed 's/^Running: //')
    case "$failed" in
      "$work/replay/"*)
        name=$(basename "$failed")
        header=${name%%-*}
        behind=""
        [ -f "fuzz/$t/fixture_headers" ] && behind=" behind header ${header#h} of fuzz/$t/fixture_headers"
        echo "== fuzz_$t: tests/fixtures/crash/${name#h*-} fails$behind" >&2 ;;
      *) echo "== fuzz_$t: ${failed#"$root/"} fails" >&2 ;;
    esac
    exit 1
  fi

  runs=${FUZZ_RUNS:-$(cat "fuzz/$t/runs" 2>/dev/null || echo none)}
  time_cap=$seconds
  if [ "$runs" = none ]; then
    # A target without a committed count yet: a short search by time.
    runs=-1
    [ "$time_cap" -le 20 ] || time_cap=20
    echo "== fuzz_$t: no fuzz/$t/runs, so ${time_cap}s by time; the length of this search depends on the machine"
  fi
  # The seeds in name order: libFuzzer keeps the order of a listed seed set,
  # not that of a directory.
  files_in "$root/fuzz/$t/corpus" | paste -sd, | tr -d "\n" >"$work/seeds"
  options=(-seed="$seed" -runs="$runs" -max_total_time="$time_cap" -reload=0 "${limits[@]}"
           -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [ -s "$work/seeds" ] && options+=(-seed_inputs=@"$work/seeds")
  [ -f "fuzz/$t/$t.dict" ] && options+=(-dict="$root/fuzz/$t/$t.dict")
  if [ "$jobs" -gt 1 ]; then options+=(-jobs="$jobs" -workers="$jobs"); fi
  length="$runs runs"
  [ "$runs" -gt 0 ] || length="runs"
  echo "== fuzz_$t: $length from seed $seed (at most ${time_cap}s), log $work/fuzz.log"
  # libFuzzer's own output (thousands of lines) stays in the log; its final
  # statistics are repeated here.
  # shellcheck disable=SC2086
  if ! (cd "$work" && "${fixed_addresses[@]}" "$bin" "${options[@]}" ${FUZZ_ARGS:-} corpus) >"$work/fuzz.log" 2>&1; then
    echo "== fuzz_$t: a finding; the end of $work/fuzz.log:" >&2
    tail -n 80 "$work/fuzz.log" >&2
    exit 1
  fi
  grep '^stat::' "$work/fuzz.log" || true
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
  if [ "$runs" -gt 0 ] && [ -n "$done_runs" ] && [ "$done_runs" -lt "$runs" ]; then
    echo "== fuzz_$t: the ${time_cap}s cap ended the run after $done_runs of $runs runs" \
         "(this machine is slower; the search was shorter than the committed one)"
  fi
done
