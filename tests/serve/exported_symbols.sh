#!/usr/bin/env bash
# Checks that libkobu-serve.so exports exactly the operations declared
# KOBU_SERVE_API in kobu_serve.h.
set -euo pipefail
lib=$1
header=$2
expected=$(grep -v '^#' "$header" | grep -oE 'KOBU_SERVE_API[^(]*\(' | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v -E '^(_init|_fini)$' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from kobu_serve.h:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols exported, as declared"
