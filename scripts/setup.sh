#!/usr/bin/env bash
# Installs the Debian packages ravik needs to build, test and run its tools.
# As root the missing ones are installed; otherwise the apt-get line is printed.
#   scripts/setup.sh              build + tests
#   scripts/setup.sh --build-only the build alone: the library, the CLI, the Python
#                                 module and the Debian packages (no test packages)
#   scripts/setup.sh fuzz         + clang's libFuzzer and sanitizer runtime
#   scripts/setup.sh bench        + the peers the benchmark compares against
#   scripts/setup.sh fixtures     + the tools tests/fixtures' scripts make the test pictures with
set -euo pipefail

# Build: compiler, cmake, the codec libraries (libaom also for the AV1
# decoder plugin, expat for XMP, libimagequant for GIF and PNG palettes,
# libjxl for JPEG XL), the watermark's font libraries (FreeType, HarfBuzz,
# FriBidi, fontconfig), the Python module's headers, and for cpack -G DEB
# dpkg-shlibdeps (dpkg-dev, with build-essential) and file.
packages=(build-essential cmake pkg-config file libwebp-dev libjpeg62-turbo-dev libpng-dev libzimg-dev
          liblcms2-dev libdeflate-dev zlib1g-dev python3 python3-dev pybind11-dev libheif-dev libaom-dev libgif-dev
          libtiff-dev libexpat1-dev libseccomp-dev libimagequant-dev libjxl-dev libfreetype-dev libharfbuzz-dev
          libfribidi-dev libfontconfig-dev)
# Tests: googletest, stb (the reference decoder), libde265's version for
# --version, the Dask runner's cluster, strace for the killed-writer test,
# heif-convert and heif-info, exiftool (the independent metadata reader),
# ImageMagick (an independent TIFF reader, and GIF and WebP animations'
# frames), webpmux (an animated WebP's frames, delays and loop count),
# mkfs.ext4 (a file system of whole-second times), mkfs.fat and fusefat (a
# folder that folds case), boto3 and npm (an S3-compatible server the
# object-storage test installs from npm into the build tree), webpinfo and
# tiffinfo, tiffcp (independent
# readers and a page joiner for the probe), cjxl, djxl and jxlinfo (JPEG
# XL's own tools: the independent encoder and decoder, and the JPEG rebuilt
# from a transcoding), the DejaVu fonts (Sans has Arabic and Hebrew, Serif
# has neither: a fallback) and Pillow (an independent rasteriser of them).
tests=(libgtest-dev libstb-dev libde265-dev python3-distributed strace libheif-examples libimage-exiftool-perl
       imagemagick e2fsprogs dosfstools fusefat python3-boto3 npm webp libtiff-tools libjxl-tools fonts-dejavu-core
       python3-pil)
build_only=false
for extra in "$@"; do
  case "$extra" in
    --build-only) build_only=true ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    bench) packages+=(libvips-tools imagemagick python3-pil webp python3-matplotlib libjpeg-turbo-progs parallel
                      time python3-numpy libimage-exiftool-perl libjxl-tools) ;;
    fixtures) packages+=(imagemagick webp giflib-tools libtiff-tools icc-profiles-free colord-data python3-pil
                         libjxl-tools) ;;
    *) echo "setup.sh: unknown extra '$extra' (expected --build-only, fuzz, bench or fixtures)" >&2; exit 2 ;;
  esac
done
$build_only || packages+=("${tests[@]}")

missing=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere (NodeSource's nodejs) carries its own npm and
  # conflicts with Debian's: any npm on PATH will do.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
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
