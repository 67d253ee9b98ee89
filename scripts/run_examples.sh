#!/usr/bin/env bash
# The main job: sets up, builds the CLI and converts the sample pictures in
# examples/pictures into out/, fitted into 640x480 and watermarked, then
# prints the statistics; and out/logo/harbour.jpg with a copyright line and
# a logo (docs/example-watermark-logo.jpg).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target ravik_cli >/dev/null

build/release/cli/ravik --resize 640x480 --watermark "ravik" --stats examples/pictures out
build/release/cli/ravik --resize 640x480 --watermark "© 2024 Ann Example" --watermark-size 8% \
    --watermark-opacity 0.85 --watermark-image examples/pictures/badge.png examples/pictures/harbour.jpg out/logo/
ls -l out
