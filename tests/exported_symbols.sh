#!/usr/bin/env bash
# Checks that libkobu.so exports exactly the operations declared KOBU_API in kobu.h.
set -euo pipefail
lib=$1
header=$2
expected=$(grep -v '^#' "$header" | grep -oE 'KOBU_API[^(]*\(' | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v -E '^(_init|_fini)$' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from kobu.h:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols exported, as declared"
