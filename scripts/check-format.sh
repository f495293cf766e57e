#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted by .clang-format. With --fix, formats
# them instead. Needs clang-format (scripts/setup-debian.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format: the files above are not formatted; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "formatting: ${#files[@]} files as .clang-format says"
