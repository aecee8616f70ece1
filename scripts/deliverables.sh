#!/usr/bin/env bash
# Lists the deliverables found in a build folder with the number of symbols each exports.
set -euo pipefail
build=${1:-build/default}
echo "Deliverables built in $build:"
found=0
while IFS= read -r f; do
  found=$((found + 1))
  n=$(nm -D --defined-only "$f" 2>/dev/null | awk '$2 ~ /^[TDBRVW]$/' | wc -l)
  printf '  %-28s %5d exported symbols\n' "$(basename "$f")" "$n"
done < <(find "$build/lib" "$build/bin" -maxdepth 2 -type f \( -name 'lib*.so' -o -name 'mkfs.*' \) 2>/dev/null | sort)
echo "$found of 51 deliverables exist."
