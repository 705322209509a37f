#!/usr/bin/env bash
# The cost of the companion index (PATH.idx) to kobu-attach's recording:
# the example firmware under QEMU streams its bench-up channel as fast as it
# can, and kobu-attach records it for a few seconds, alternately with and
# without the index; the figure is kobu-attach's own CPU time (user + system,
# from its summary) per recorded message; a loss (exit code 1) fails it.
# Usage: bench/attach_index.sh [BUILD]
# (default build/, built with the tree). QEMU is ended by its PID on any exit.
set -euo pipefail
build=${1:-build}
attach=$build/kobu-attach
elf=$build/firmware/kobu-example.elf
rounds=${KOBU_BENCH_ROUNDS:-4}
seconds=${KOBU_BENCH_SECONDS:-4}
[ -x "$attach" ] && [ -f "$elf" ] || { echo "build $build first (kobu-attach and the firmware)" >&2; exit 1; }
work=$(mktemp -d)
qemu=
trap '[ -n "$qemu" ] && kill -9 "$qemu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
qemu-system-arm -M mps2-an385 -cpu cortex-m3 -kernel "$elf" -display none -monitor none -serial null \
    -gdb tcp:127.0.0.1:"$port" </dev/null >/dev/null 2>&1 &
qemu=$!
sleep 0.5
# Mode 1 (bench up), 1016-byte messages, no idle loop.
"$attach" --gdb 127.0.0.1:"$port" --elf "$elf" --write fw_control+0=1 --write fw_control+4=1016 \
    --write fw_control+8=0 --duration 0.2 >/dev/null 2>&1 || true
run() {  # $1: label, rest: extra options; prints label, messages, bytes, cpu seconds
    local label=$1; shift
    "$attach" --gdb 127.0.0.1:"$port" --elf "$elf" --record "$work/r.kob" --duration "$seconds" "$@" \
        >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
    awk -v l="$label" '/record:/ {m=$3; b=$5} /cpu:/ {c=$2+$5} END {printf "%s %d %d %.4f\n", l, m, b, c}' "$work/err.txt"
}
for i in $(seq "$rounds"); do
    run index
    run plain --no-index
done | awk '
    { n[$1]++; msgs[$1]+=$2; bytes[$1]+=$3; cpu[$1]+=$4 }
    END {
        for (k in n) {
            per[k] = cpu[k] / msgs[k] * 1e6
            printf "%-6s %d runs: %d messages, %.1f MB, %.3f s cpu, %.2f us cpu per message\n", k, n[k], msgs[k], bytes[k]/1e6, cpu[k], per[k]
        }
        printf "index cost: %+.1f %% cpu per recorded message\n", (per["index"] / per["plain"] - 1) * 100
    }'
