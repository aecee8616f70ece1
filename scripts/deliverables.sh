#!/usr/bin/env bash
# Lists the deliverables the build declares (<build>/deliverables.txt, written by CMake),
# with the number of symbols each built one exports.
set -euo pipefail
build=${1:-build/default}
list="$build/deliverables.txt"
if [ ! -f "$list" ]; then
  echo "deliverables: $list is missing; configure $build first" >&2
  exit 1
fi
echo "Deliverables built in $build:"
declared=0
built=0
missing=()
while IFS=$'\t' read -r name path; do
  [ -n "$name" ] || continue
  declared=$((declared + 1))
  if [ -f "$path" ]; then
    built=$((built + 1))
    n=$(nm -D --defined-only "$path" 2>/dev/null | awk '$2 ~ /^[TDBRVW]$/' | wc -l)
    printf '  %-28s %5d exported symbols\n' "$name" "$n"
  else
    missing+=("$name")
  fi
done <"$list"
echo "$built of $declared declared deliverables built${missing:+; not built: ${missing[*]}}"
