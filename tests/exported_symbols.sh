#!/usr/bin/env bash
# Checks that a shared library exports exactly the operations its header
# declares with the export macro.
# Usage: exported_symbols.sh LIBRARY HEADER [MACRO]   (MACRO defaults to KOBU_API)
set -euo pipefail
lib=$1
header=$2
macro=${3:-KOBU_API}
expected=$(grep -v '^#' "$header" | grep -oE "${macro}[^(]*\(" | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v -E '^(_init|_fini)$' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $(basename "$header"):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols exported, as declared"
