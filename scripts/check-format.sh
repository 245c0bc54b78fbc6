#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from .clang-format's layout.
# The generated field-id header is left as its generator writes it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^md_message/include/MD/MD_FieldDefs\.h$')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run -Werror "${files[@]}" 2>"$report"; then
  head -40 "$report"
  echo "Layout differs from .clang-format: run clang-format -i on the files above." >&2
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
