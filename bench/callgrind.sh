#!/usr/bin/env bash
# Counts instructions with valgrind's callgrind, each count taken only inside
# the counted loop of its program and divided by what the loop carried:
# - one 16-byte message end to end (Start_Message, Data_Received,
#   End_Message, KOBU_Read; kobu_e2e_instructions, loop kobu_bench_messages);
# - one 1024-byte host-to-target transfer (KOBU_Write serving a queued read
#   request, KOBU_Process_Data_Queue delivering it; kobu_h2t_instructions,
#   loop kobu_bench_transfers);
# - a trace record that is not written (tracing on with its kind masked, and
#   tracing disabled) against two plain tests (kobu_trace_instructions), each
#   per iteration of its loop, the loop's own instructions included.
# Instruction counts do not depend on the load of the machine, so the
# figures repeat on a noisy one.
# Usage: bench/callgrind.sh [build-dir] [messages] [--annotate]
#   build-dir   a build holding the two programs in bench/ (default build-bench-release)
#   messages    messages counted (default 100000; transfers: a tenth of it, at least 16)
#   --annotate  also print the functions with the most instructions
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench-release}
messages=${2:-100000}
annotate=${3:-}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# count NAME PROGRAM LOOP UNITS TARGET ARG...: runs PROGRAM ARG... under
# callgrind, collecting inside LOOP only, and prints the instructions per unit.
count() {
    local name=$1 program="$build/bench/$2" loop=$3 units=$4 target=$5
    shift 5
    [ -x "$program" ] || { echo "no $program: run bench/run.sh first" >&2; exit 1; }
    valgrind --tool=callgrind --callgrind-out-file="$out/run.out" \
             --toggle-collect="$loop" "$program" "$@" >"$out/program.log" 2>"$out/valgrind.log" ||
        { cat "$out/program.log" "$out/valgrind.log" >&2; exit 1; }
    local total
    total=$(awk '/^summary:/ {print $2}' "$out/run.out")
    awk -v total="$total" -v n="$units" -v name="$name" -v target="$target" \
        'BEGIN { printf "instructions per %s: %.0f (%d instructions, %d counted%s)\n", name, total / n, total, n, target }'
    if [ "$annotate" = "--annotate" ]; then
        callgrind_annotate --inclusive=no "$out/run.out" 2>/dev/null | head -40
    fi
}

count "16-byte message end to end" kobu_e2e_instructions kobu_bench_messages "$messages" "; target <= 1500" \
      "$messages"
batches=$(( messages / 160 > 0 ? messages / 160 : 1 ))
count "1024-byte transfer host to target" kobu_h2t_instructions kobu_bench_transfers $(( batches * 16 )) \
      ", the copy of the bytes included" "$batches"
count "trace record, kind masked" kobu_trace_instructions kobu_bench_records "$messages" \
      "; target: no more than two tests" masked "$messages"
count "trace record, tracing disabled" kobu_trace_instructions kobu_bench_records "$messages" "" \
      disabled "$messages"
count "two tests (the trace records' baseline)" kobu_trace_instructions kobu_bench_two_tests "$messages" "" \
      two_tests "$messages"
