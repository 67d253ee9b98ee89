#!/bin/sh
# Installs the build tree into a temporary prefix and runs a Python test
# script against the installed package, from a directory outside the source
# and build trees, so that only what the install put there is used.
#
# usage: python_installed.sh BUILD_DIR PYTHON PYTHON_DIR SCRIPT [ARG...]
# The script is called as: PYTHON SCRIPT PREFIX [ARG...]; PYTHON_DIR is the
# package directory relative to the prefix.
set -eu
build=$1 python=$2 pydir=$3 script=$4
shift 4
cmake=${CMAKE:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/ravik-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log" >&2
    echo "python test: cmake --install failed" >&2
    exit 1
}
mkdir "$work/run"
cd "$work/run"
status=0
PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 "$python" "$script" "$prefix" "$@" || status=$?
exit $status
