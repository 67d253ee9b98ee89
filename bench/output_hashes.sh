#!/usr/bin/env bash
# Converts a set of pictures with a ravik CLI through every output format,
# with and without downscale and watermark, and prints one SHA-256 per output.
# Run it with the CLI built before and after a performance change and diff
# the two lists: a change that is only about speed leaves every line alone.
#   bench/output_hashes.sh CLI WORKDIR PICTURES...
set -euo pipefail
cli=$1 work=$2
shift 2
out=$(mktemp -d "$work/hashes.XXXXXX")
trap 'rm -rf "$out"' EXIT
for pic in "$@"; do
  name=$(basename "$pic")
  for opts in "" "-r 800x800" "-r 333x0" "--watermark ravik-2024 --watermark-size 40" "-r 640x480 --watermark x_y --watermark-size 9 -q 35"; do
    for ext in png jpg bmp webp; do
      dst="$out/o.$ext"
      # shellcheck disable=SC2086  # opts is a list of words
      if "$cli" $opts "$pic" "$dst" 2>/dev/null; then
        echo "$(sha256sum <"$dst" | cut -c1-64) $name [$opts] $ext"
      else
        echo "failed $name [$opts] $ext"
      fi
      rm -f "$dst"
    done
  done
done
