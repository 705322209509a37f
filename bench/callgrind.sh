#!/usr/bin/env bash
# Counts the instructions of one 16-byte message end to end (Start_Message,
# Data_Received, End_Message, KOBU_Read) with valgrind's callgrind: the count
# is taken only inside the message loop of kobu_e2e_instructions and divided
# by the number of messages. Instruction counts do not depend on the load of
# the machine, so the figure repeats on a noisy one.
# Usage: bench/callgrind.sh [build-dir] [messages] [--annotate]
#   build-dir   a build holding bench/kobu_e2e_instructions (default build-bench-release)
#   messages    messages counted (default 100000)
#   --annotate  also print the functions with the most instructions
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench-release}
messages=${2:-100000}
annotate=${3:-}
program="$build/bench/kobu_e2e_instructions"
[ -x "$program" ] || { echo "no $program: run bench/run.sh first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
         --toggle-collect=kobu_bench_messages "$program" "$messages" >"$out/program.log" 2>"$out/valgrind.log" ||
    { cat "$out/program.log" "$out/valgrind.log" >&2; exit 1; }
total=$(awk '/^summary:/ {print $2}' "$out/callgrind.out")
awk -v total="$total" -v n="$messages" \
    'BEGIN { printf "instructions per 16-byte message end to end: %.0f (%d instructions, %d messages; target <= 1500)\n", total / n, total, n }'
if [ "$annotate" = "--annotate" ]; then
    callgrind_annotate --inclusive=no "$out/callgrind.out" 2>/dev/null | head -40
fi
