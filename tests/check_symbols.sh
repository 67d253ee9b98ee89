#!/bin/sh
# The shared library exports exactly the twelve ravik_ functions.
set -eu
lib=$1
expected="ravik_cleanup ravik_init ravik_last_error ravik_process_file ravik_reset ravik_run ravik_set_format ravik_set_quality ravik_set_resize ravik_set_strip_metadata ravik_set_watermark ravik_stats"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^RAVIK_' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports ok: $actual"
