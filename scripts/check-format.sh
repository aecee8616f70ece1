#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what .clang-format makes of it.
# With --fix, rewrites those files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format per core, each on a share of the files.
if ! printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 64 clang-format --dry-run -Werror; then
  echo "check-format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
