#!/usr/bin/env bash
# The layers of the sources, checked on their #include lines: a folder
# includes only folders of lower layers, so the graph between folders has
# no cycle. The plain data at the bottom is src/ itself (image, options,
# result, text), the faces on top.
#   tests/include_graph.sh SOURCE_DIR
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# Layer of each folder, from the bottom up.
declare -A layer=(
  [src]=0
  [src/io]=1
  [src/geometry]=2
  [src/colour]=3
  [src/formats]=4
  [src/watermark]=5
  [src/pipeline]=6
  [src/plan]=7
  [src/settings]=7
  [src/capi]=8
  [src/sandbox]=8
  [cli]=9
  [python]=9
)

# The folder a quoted include names, seen from the file's own folder: a
# path under src/ (the include directory), else a file beside it.
folder_of() {
  local from=$1 name=$2
  if [ -e "src/$name" ]; then
    dirname "src/$name"
  elif [ -e "$from/$name" ]; then
    dirname "$from/$name"
  fi
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
status=0
while IFS= read -r file; do
  from=$(dirname "$file")
  if [ -z "${layer[$from]+x}" ]; then
    echo "include_graph: $from has no layer (add it to tests/include_graph.sh)"
    status=1
    continue
  fi
  while IFS= read -r name; do
    to=$(folder_of "$from" "$name")
    [ -n "$to" ] || continue
    [ "$to" = "$from" ] && continue
    echo "$from $to" >>"$edges"
    if [ -z "${layer[$to]+x}" ]; then
      echo "include_graph: $file includes $name, in $to, which has no layer"
      status=1
    elif [ "${layer[$to]}" -ge "${layer[$from]}" ]; then
      echo "include_graph: $file includes $name: $from (layer ${layer[$from]}) may not include $to (layer ${layer[$to]})"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src cli python -maxdepth 2 \( -name '*.h' -o -name '*.cpp' \) | sort)

if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.err"; then
  echo "include_graph: the folders include each other in a cycle:"
  cat "$edges.err"
  status=1
fi
rm -f "$edges.err"
[ "$status" -eq 0 ] && echo "include_graph: $(sort -u "$edges" | wc -l) edges between folders, every one downwards"
exit "$status"
