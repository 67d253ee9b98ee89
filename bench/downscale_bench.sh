#!/bin/sh
# The downscale's own figures: the downscale stage and the whole conversion
# at 4 and 24 MP (in-process medians from ravik_bench stages), the peak
# resident memory of one downscaling conversion (ravik_bench mem full), and
# extreme ratios: a uniform 8000 x 8000 PNG fitted into 1600 x 1600 and into
# 1 x 1 by the CLI (median wall time of REPS runs), and the CLI against
# Pillow (bench/pillow_convert.py, one process per conversion, alternately)
# on the 24 MP photo, JPEG->WebP fit 1600 and JPEG->JPEG fit 800.
#
# usage: bench/downscale_bench.sh BUILD_DIR WORK_DIR
#   BUILD_DIR  a build with RAVIK_BUILD_BENCH=ON (ravik_bench and the CLI built)
#   WORK_DIR   scratch folder for the pictures and outputs (kept between runs)
# Environment: REPS (default 5), STAGE_REPS (default 7).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
work=$2
reps=${REPS:-5}
stage_reps=${STAGE_REPS:-7}
bench=$build/bench/ravik_bench
cli=$build/cli/ravik
[ -x "$bench" ] && [ -x "$cli" ] || { echo "downscale_bench: build ravik_bench and ravik_cli in $build first" >&2; exit 1; }
mkdir -p "$work/inputs" "$work/out"
"$bench" inputs "$work/inputs" >/dev/null

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Stage medians, one line per case: downscale and whole-call milliseconds.
for size in 4mp 24mp; do
    for path in "webp 1600" "jpg 800"; do
        set -- $path
        out=$("$bench" stages "$work/inputs/$size-photo.jpg" "$work/out/stage.$1" --quality 90 --box "$2" "$2" \
            --reps "$stage_reps")
        echo "$out" | python3 -c '
import json, sys
st = json.load(sys.stdin)
print("stages %-5s JPEG->%-4s fit %-4s downscale %7.1f ms  whole %7.1f ms" % (
    sys.argv[1], sys.argv[2], sys.argv[3], st["downscale"] * 1e3, st["whole"] * 1e3))' "$size" "$1" "$2"
        mem=$("$bench" mem full "$work/inputs/$size-photo.jpg" "$work/out/mem.$1" --quality 90 --box "$2" "$2")
        echo "memory $size JPEG->$1 fit $2: $mem"
    done
done

# A uniform 8000 x 8000 PNG, made once.
big=$work/uniform-8000.png
if [ ! -s "$big" ]; then
    /usr/bin/python3 -c 'import sys; from PIL import Image; Image.new("RGB", (8000, 8000), (90, 140, 200)).save(sys.argv[1])' \
        "$big"
fi
now() { date +%s.%N; }
median() { echo "$@" | tr ' ' '\n' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
for box in 1600x1600 1x1; do
    times=""
    i=0
    while [ "$i" -lt "$reps" ]; do
        start=$(now)
        "$cli" --quiet -r "$box" "$big" "$work/out/extreme.png"
        end=$(now)
        times="$times $(echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }')"
        i=$((i + 1))
    done
    echo "extreme 8000x8000 PNG into $box: median $(median $times) s of:$times"
done
# One-shot process wall times: ravik CLI against Pillow, alternately.
for path in "webp 1600" "jpg 800"; do
    set -- $path
    cli_times="" pil_times=""
    i=0
    while [ "$i" -lt "$reps" ]; do
        cli_times="$cli_times $("$bench" exec "$cli" -q 90 -r "$2x$2" "$work/inputs/24mp-photo.jpg" "$work/out/cli.$1" |
            sed 's/.*"seconds": \([0-9.]*\).*/\1/')"
        pil_times="$pil_times $("$bench" exec /usr/bin/python3 "$here/bench/pillow_convert.py" "$work/inputs/24mp-photo.jpg" \
            "$work/out/pil.$1" --box "$2" "$2" --quality 90 | sed 's/.*"seconds": \([0-9.]*\).*/\1/')"
        i=$((i + 1))
    done
    c=$(median $cli_times) p=$(median $pil_times)
    echo "24mp JPEG->$1 fit $2, one process: ravik $c s, Pillow $p s, Pillow / ravik $(echo "$p $c" | awk '{ printf "%.2f", $1 / $2 }')" \
        "(ravik:$cli_times; Pillow:$pil_times)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
