#!/bin/sh
# Peak memory and time of converting each hostile input (made by
# tests/fixtures/hostile_files.py) with the CLI, one process per file, with
# the settings the generator names. A file passes when it is refused within
# 0.1 s, or converted within 3 s and 10 bytes per pixel of its picture plus
# its input (peak resident memory, less that of the CLI refusing a file of
# no picture at all).
#
# usage: bench/hostile_bench.sh BUILD_DIR WORK_DIR [CLI_ARGS...]
# Environment: TIMEOUT (seconds per file, default 120), MEMORY_KB (ulimit -v
# of each run, default 8000000: a file over it fails instead of swapping).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cli=$1/cli/ravik
work=$2
shift 2
extra="$*"
[ -x "$cli" ] || { echo "hostile_bench: build the CLI in $1 first" >&2; exit 1; }
mkdir -p "$work/in" "$work/out"
python3 "$here/tests/fixtures/hostile_files.py" "$work/in" >"$work/list"

# One run: exit code, peak KB and seconds on one line.
measure() {
    /usr/bin/time -f '%x %M %e' -o "$work/time" sh -c "ulimit -v ${MEMORY_KB:-8000000}; exec timeout ${TIMEOUT:-120} \"\$@\"" sh "$@" \
        >/dev/null 2>"$work/stderr" || true
    tail -n 1 "$work/time"
}
printf 'x' >"$work/in/empty.bmp"
set -- $(measure "$cli" "$work/in/empty.bmp" "$work/out/empty.png")
base_kb=$2

printf '%-34s %10s %9s %8s %6s  %s\n' file input pixels peak-MB secs outcome
while IFS="$(printf '\t')" read -r name pixels resize format; do
    rm -rf "$work/out" && mkdir "$work/out"
    if [ "$resize" = - ]; then resize_args=""; else resize_args="-r $resize"; fi
    # shellcheck disable=SC2086
    set -- $(measure "$cli" $resize_args -f "$format" $extra "$work/in/$name" "$work/out/$name.$format")
    code=$1 kb=$2 secs=$3
    input=$(wc -c <"$work/in/$name")
    message=$(head -n 1 "$work/stderr" | cut -c1-110)
    bound=$(( (10 * pixels + input) / 1024 + 1024 ))
    used=$(( kb > base_kb ? kb - base_kb : 0 ))
    verdict=$(python3 -c '
import sys
code, used, bound, secs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
cheap = used <= bound and secs <= 3
if code != 0:
    print("refused within 0.1 s" if secs <= 0.1 else "refused, within budget" if cheap else "refused: OVER")
else:
    print("converted, within budget" if cheap else "converted: OVER")' "$code" "$used" "$bound" "$secs")
    printf '%-34s %10s %9s %8s %6s  %s\n' "$name" "$input" "$pixels" "$((kb / 1024))" "$secs" "$verdict"
    [ "$code" = 0 ] || echo "    $message"
done <"$work/list"
