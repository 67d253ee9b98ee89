#!/bin/sh
# Parallel directory conversion: the time of the CLI over a folder of 200
# photo-sized pictures with one worker and with one worker per CPU, for WebP
# and for JPEG output (fit in 1600 x 1600, no watermark). Checks that both
# runs write byte-identical files and prints the speed-up against the target
# of 0.8 x the number of CPUs.
#
# usage: bench/parallel_bench.sh [CLI [WORK_DIR]]
#   CLI       the ravik binary (default build/release/cli/ravik)
#   WORK_DIR  scratch folder, emptied first (default build/parallel-bench)
# Environment: JOBS (default: nproc), PICTURES (default 200).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build/release/cli/ravik}
work=${2:-$here/build/parallel-bench}
jobs=${JOBS:-$(nproc)}
pictures=${PICTURES:-200}

[ -x "$cli" ] || { echo "parallel_bench: no CLI at $cli (build it first)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/photos"

# A deterministic 3000 x 2000 picture with photo-like content: smooth colour
# gradients with a little fixed pseudo-random grain.
python3 - "$work/base.png" <<'EOF'
import random, struct, sys, zlib
w, h = 3000, 2000
rnd = random.Random(2024)
grain = bytes(rnd.randrange(16) for _ in range(3 * w + 4096))
red = bytes(x * 200 // w for x in range(w))
blue = bytes(k * 239 // (w + h) for k in range(w + h))
rows = []
for y in range(h):
    line = bytearray(3 * w)
    line[0::3] = red
    line[1::3] = bytes([40 + y * 150 // h]) * w
    line[2::3] = blue[y:y + w]
    # Every channel stays below 240 and the grain below 16, so adding them as
    # big integers adds byte by byte without carries.
    off = (y * 7919) % 4096
    noisy = int.from_bytes(line, "big") + int.from_bytes(grain[off:off + 3 * w], "big")
    rows.append(b"\0" + noisy.to_bytes(3 * w, "big"))
raw = b"".join(rows)
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF

# 200 different JPEGs made from it by the CLI itself: each carries its own
# number as a watermark.
i=1
while [ "$i" -le "$pictures" ]; do
    printf '%s\n' "$i"
    i=$((i + 1))
done | xargs -P "$jobs" -I{} "$cli" -q 92 --watermark "photo {}" --watermark-size 96 \
    "$work/base.png" "$work/photos/photo{}.jpg"
[ "$(ls "$work/photos" | wc -l)" -eq "$pictures" ] || { echo "parallel_bench: making the pictures failed" >&2; exit 1; }

now() { date +%s.%N; }

# run FORMAT JOBS: converts the folder, prints the seconds taken.
run() {
    out="$work/out-$1-j$2"
    rm -rf "$out"
    start=$(now)
    "$cli" --quiet -j "$2" -r 1600x1600 -f "$1" "$work/photos" "$out"
    end=$(now)
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}

echo "ravik parallel directory conversion: $pictures pictures of 3000 x 2000, fit in 1600 x 1600"
echo "jobs: $jobs (CPUs usable: $(nproc)); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
target=$(echo "$jobs" | awk '{ printf "%.1f", 0.8 * $1 }')
for format in webp jpeg; do
    one=$(run "$format" 1)
    many=$(run "$format" "$jobs")
    if diff -r "$work/out-$format-j1" "$work/out-$format-j$jobs" >/dev/null; then
        same=identical
    else
        same=DIFFERENT
        status=1
    fi
    speedup=$(echo "$one $many" | awk '{ printf "%.2f", $1 / $2 }')
    verdict=$(echo "$speedup $target" | awk '{ print ($1 >= $2) ? "meets" : "MISSES" }')
    [ "$verdict" = meets ] || status=1
    printf '%-5s -j 1: %7.2f s   -j %d: %6.2f s   speed-up %5.2f (target %s: %s)   outputs %s\n' \
        "$format" "$one" "$jobs" "$many" "$speedup" "$target" "$verdict" "$same"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
