#!/usr/bin/env bash
# Installs the Debian packages ravik needs to build, test and run its tools.
# As root the missing ones are installed; otherwise the apt-get line is printed.
#   scripts/setup.sh            build + tests
#   scripts/setup.sh fuzz       + clang's libFuzzer and sanitizer runtime
#   scripts/setup.sh bench      + the peers the benchmark compares against
#   scripts/setup.sh fixtures   + the tools tests/fixtures' scripts make the test pictures with
set -euo pipefail

# Build: compiler, cmake, the codec libraries and the Python module's headers.
packages=(build-essential cmake pkg-config libstb-dev libwebp-dev libjpeg62-turbo-dev libpng-dev libzimg-dev
          liblcms2-dev libdeflate-dev zlib1g-dev libgtest-dev python3 python3-dev pybind11-dev
          libheif-dev libde265-dev libaom-dev libgif-dev libtiff-dev)
# Tests: the Dask runner's cluster; cpack -G DEB (dpkg-dev, file); strace
# for the killed-writer test; heif-convert and heif-info decode AVIF output;
# exiftool reads kept metadata; a FAT image (dosfstools, fusefat) for a
# folder that folds case; mkfs.ext4 (e2fsprogs) for a file system of
# whole-second times.
packages+=(python3-distributed dpkg-dev file strace libheif-examples libimage-exiftool-perl dosfstools fusefat
           e2fsprogs)
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    bench) packages+=(libvips-tools imagemagick python3-pil webp python3-matplotlib libjpeg-turbo-progs parallel
                      time) ;;
    fixtures) packages+=(imagemagick webp giflib-tools libtiff-tools icc-profiles-free colord-data python3-pil) ;;
    *) echo "setup.sh: unknown extra '$extra' (expected fuzz, bench or fixtures)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "ravik needs these Debian packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
