#!/usr/bin/env bash
# Formats the C++ of src/, tests/ and bench/ in place with clang-format and
# the tree's .clang-format; with --check, changes nothing and fails naming
# each file (and line) that is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
if [ "${1:-}" = --check ]; then
  exec clang-format --dry-run --Werror "${files[@]}"
fi
exec clang-format -i "${files[@]}"
