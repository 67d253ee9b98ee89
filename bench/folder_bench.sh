#!/bin/sh
# Folder conversions on all cores, as the downscale's benchmarks quote them:
#   * 200 photo-sized JPEGs (3000 x 2000) fitted into 1600 x 1600, WebP and
#     JPEG out at quality 90: `ravik -j N` against GNU parallel running one
#     vipsthumbnail per file on the same files and N jobs;
#   * a mixed folder (30 of those photos, then 5 of 6000 x 4000 last in
#     listing order), fitted into 1600 x 1600, WebP out: two ravik CLIs side
#     by side (e.g. before and after a change to the order files are handed
#     out in).
# Each figure is the median wall time of REPS runs, taken alternately.
#
# usage: bench/folder_bench.sh CLI WORK_DIR [OTHER_CLI]
#   CLI        the ravik binary to measure
#   WORK_DIR   scratch folder; the pictures are made once and kept
#   OTHER_CLI  a second ravik binary for the mixed folder (default: CLI)
# Environment: JOBS (default: nproc), REPS (default 3), MIXED_ONLY (1: only
# the mixed folder).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cli=$1
work=$(realpath -m "$2")
other=${3:-$1}
jobs=${JOBS:-$(nproc)}
reps=${REPS:-3}
bench=$(dirname "$cli")/../bench/ravik_bench
[ -x "$cli" ] && [ -x "$other" ] || { echo "folder_bench: no CLI at $cli or $other" >&2; exit 1; }
command -v parallel >/dev/null && command -v vipsthumbnail >/dev/null ||
    { echo "folder_bench: needs GNU parallel and vipsthumbnail (libvips-tools)" >&2; exit 1; }
mkdir -p "$work"

# The source pictures: ravik_bench's photo-like pictures when that binary is
# beside the CLI, else made by the benchmark harness of this tree.
if [ ! -s "$work/inputs/24mp-photo.jpg" ]; then
    mkdir -p "$work/inputs"
    [ -x "$bench" ] || { echo "folder_bench: build ravik_bench (RAVIK_BUILD_BENCH=ON) beside the CLI" >&2; exit 1; }
    "$bench" inputs "$work/inputs" >/dev/null
fi
# 200 different photos of 3000 x 2000, each carrying its number as a watermark.
make_set() { # DIR COUNT SIZE PREFIX SOURCE
    [ "$(ls "$1" 2>/dev/null | wc -l)" -eq "$2" ] && return 0
    rm -rf "$1"
    mkdir -p "$1"
    i=1
    while [ "$i" -le "$2" ]; do
        printf '%s\n' "$i"
        i=$((i + 1))
    done | xargs -P "$jobs" -I{} "$cli" -q 92 -r "$3" --watermark "photo {}" --watermark-size 64 "$5" "$1/$4{}.jpg"
}
make_set "$work/photos" 200 3000x2000 photo "$work/inputs/24mp-photo.jpg"
# The mixed folder: the photos first in listing order, the large ones last.
if [ "$(ls "$work/mixed" 2>/dev/null | wc -l)" -ne 35 ]; then
    rm -rf "$work/mixed" && mkdir -p "$work/mixed"
    i=1
    while [ "$i" -le 30 ]; do
        cp "$work/photos/photo$i.jpg" "$work/mixed/a-photo$i.jpg"
        i=$((i + 1))
    done
    for i in 1 2 3 4 5; do
        "$cli" -q 92 --watermark "large $i" --watermark-size 96 "$work/inputs/24mp-photo.jpg" "$work/mixed/z-large$i.jpg"
    done
fi

now() { date +%s.%N; }
# timed OUT_DIR COMMAND...: empties OUT_DIR, runs the command, prints seconds.
timed() {
    dir=$1
    shift
    rm -rf "$dir" && mkdir -p "$dir"
    start=$(now)
    "$@" >/dev/null 2>&1
    end=$(now)
    echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}
median() { echo "$@" | tr ' ' '\n' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "jobs: $jobs (CPUs: $(nproc)); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for format in $([ "${MIXED_ONLY:-0}" = 1 ] || echo webp jpg); do
    case $format in jpg) fmt=jpeg ;; *) fmt=$format ;; esac
    r="" v=""
    i=0
    while [ "$i" -lt "$reps" ]; do
        r="$r $(timed "$work/out-ravik" "$cli" --quiet -j "$jobs" -r 1600x1600 -q 90 -f "$fmt" \
            "$work/photos" "$work/out-ravik")"
        v="$v $(timed "$work/out-vips" parallel -q -j "$jobs" vipsthumbnail --size '1600x1600>' \
            -o "$work/out-vips/%s.$format[Q=90]" ::: "$work"/photos/*.jpg)"
        i=$((i + 1))
    done
    [ "$(ls "$work/out-ravik" | wc -l)" -eq 200 ] && [ "$(ls "$work/out-vips" | wc -l)" -eq 200 ] ||
        { echo "folder_bench: a run did not write 200 files" >&2; exit 1; }
    rm_=$(median $r) vm=$(median $v)
    printf '200 photos -> %-4s ravik -j %d: %6.2f s   parallel vipsthumbnail: %6.2f s   ratio %.2f   (ravik:%s; vips:%s)\n' \
        "$format" "$jobs" "$rm_" "$vm" "$(echo "$vm $rm_" | awk '{ print $1 / $2 }')" "$r" "$v"
done
a="" b=""
i=0
while [ "$i" -lt "$reps" ]; do
    a="$a $(timed "$work/out-a" "$other" --quiet -j "$jobs" -r 1600x1600 -q 90 -f webp "$work/mixed" "$work/out-a")"
    b="$b $(timed "$work/out-b" "$cli" --quiet -j "$jobs" -r 1600x1600 -q 90 -f webp "$work/mixed" "$work/out-b")"
    i=$((i + 1))
done
same=identical
diff -r "$work/out-a" "$work/out-b" >/dev/null || same=DIFFERENT
printf 'mixed folder (30 x 3000x2000, then 5 x 6000x4000) -> webp -j %d: %s %6.2f s   %s %6.2f s   outputs %s   (%s;%s)\n' \
    "$jobs" "$other" "$(median $a)" "$cli" "$(median $b)" "$same" "$a" "$b"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
