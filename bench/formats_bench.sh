#!/usr/bin/env bash
# The conversions of the newer formats against libvips and ImageMagick, each
# process pinned to one CPU: HEIC->JPEG, AVIF->WebP, TIFF->JPEG, JPEG->AVIF,
# JPEG XL->JPEG, JPEG->JPEG XL, quality 90, no resize; and the JPEG transcoded
# losslessly into JPEG XL against cjxl (ImageMagick 6 has no JPEG XL, libvips
# no lossless transcoding). Inputs are made from ravik_bench's 4 MP photo
# (HEIC and AVIF by heif-enc at quality 90, TIFF with LZW by ImageMagick, JPEG
# XL by cjxl at quality 90). Prints a Markdown table of median wall times (of
# REPS runs) and output sizes.
#   bench/formats_bench.sh BUILD_DIR WORK_DIR [REPS]
# BUILD_DIR holds bench/ravik_bench and cli/ravik (a -DRAVIK_BUILD_BENCH=ON
# build); WORK_DIR receives the inputs and outputs.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
reps=${3:-5}
cpu=${FORMATS_BENCH_CPU:-1}
mkdir -p "$work/inputs" "$work/out"
cd "$work"

[ -f inputs/4mp-photo.jpg ] || "$build/bench/ravik_bench" inputs inputs >/dev/null
photo=inputs/4mp-photo.jpg
[ -f inputs/photo.png ] || convert "$photo" -strip PNG24:inputs/photo.png
[ -f inputs/photo.heic ] || heif-enc -q 90 inputs/photo.png -o inputs/photo.heic >/dev/null
[ -f inputs/photo.avif ] || heif-enc -A -q 90 inputs/photo.png -o inputs/photo.avif >/dev/null
[ -f inputs/photo.tif ] || convert inputs/photo.png -compress lzw inputs/photo.tif
[ -f inputs/photo.jxl ] || cjxl --quiet -q 90 inputs/photo.png inputs/photo.jxl

one=(env VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 taskset -c "$cpu")

# Median wall time in milliseconds of running "$@" $reps times.
median_ms() {
  local times=() i start end
  for ((i = 0; i < reps; i++)); do
    start=$(date +%s%N)
    "${one[@]}" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

cell() {  # time and size of one tool's output
  local out=$1
  shift
  local ms
  rm -f "$out"
  ms=$(median_ms "$@")
  [ -s "$out" ] || { echo "n/a"; return; }
  echo "$ms ms, $(($(stat -c %s "$out") / 1024)) KB"
}

ratio() {  # fastest peer time / ravik time
  awk -v r="${1%% ms*}" -v a="${2%% ms*}" -v b="${3%% ms*}" 'BEGIN {
    p = a; if (b + 0 > 0 && (p + 0 == 0 || b + 0 < p + 0)) p = b; printf "%.2f×", p / r }'
}

ravik=$build/cli/ravik
echo "| conversion | input | ravik | libvips | ImageMagick | fastest peer / ravik |"
echo "|---|---|---|---|---|---|"
while read -r label in ext vips_opts im_opts; do
  r=$(cell "out/ravik.$ext" "$ravik" -q 90 "$in" "out/ravik.$ext")
  v=$(cell "out/vips.$ext" vips copy "$in" "out/vips.$ext$vips_opts")
  m=n/a
  # ImageMagick writes a format it does not have as another under the name.
  convert -list format 2>/dev/null | grep -qi "^ *${ext}[* ]" && m=$(cell "out/magick.$ext" convert "$in" $im_opts "out/magick.$ext")
  echo "| $label | $(($(stat -c %s "$in") / 1024)) KB | $r | $v | $m | $(ratio "$r" "$v" "$m") |"
done <<EOF
HEIC→JPEG inputs/photo.heic jpg [Q=90,subsample-mode=on] -quality 90 -sampling-factor 2x2
AVIF→WebP inputs/photo.avif webp [Q=90] -quality 90
TIFF→JPEG inputs/photo.tif jpg [Q=90,subsample-mode=on] -quality 90 -sampling-factor 2x2
JPEG→AVIF inputs/4mp-photo.jpg avif [Q=90] -quality 90
JXL→JPEG inputs/photo.jxl jpg [Q=90,subsample-mode=on] -quality 90 -sampling-factor 2x2
JPEG→JXL inputs/4mp-photo.jpg jxl [Q=90] -quality 90
EOF
r=$(cell out/ravik-lossless.jxl "$ravik" --lossless-jpeg "$photo" out/ravik-lossless.jxl)
c=$(cell out/cjxl-lossless.jxl cjxl --quiet --num_threads=0 --lossless_jpeg=1 "$photo" out/cjxl-lossless.jxl)
echo "| JPEG→JXL, lossless (cjxl in the libvips column) | $(($(stat -c %s "$photo") / 1024)) KB | $r | $c | n/a |" \
  "$(ratio "$r" "$c" "n/a") |"
