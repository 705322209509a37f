#!/usr/bin/env bash
# Builds kobu_gdb_bench in Release and measures the GDB driver on QEMU: every
# case once per round, rounds interleaved, then a table of medians and the
# two target ratios, each taken per round against that round's baseline.
# Usage: bench/gdb_qemu.sh [RUNS]   (RUNS, default 5, also KOBU_BENCH_RUNS;
#        KOBU_BENCH_SECONDS, default 2, the measured seconds of each case)
# Every QEMU is started and ended by kobu_gdb_bench itself, by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-${KOBU_BENCH_RUNS:-5}}
seconds=${KOBU_BENCH_SECONDS:-2}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "gdb_qemu.sh: RUNS must be a positive whole number, not '$runs'" >&2; exit 2; }
[[ $seconds =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "gdb_qemu.sh: KOBU_BENCH_SECONDS must be a number, not '$seconds'" >&2; exit 2; }
build=build-bench-release
jobs=$(nproc 2>/dev/null || echo 2)
# Warnings are shown but not fatal here: at -O3 g++ 12 reports offsets of
# gdb/ring_transport.cc as maybe uninitialised, which the driver's normal
# builds (-O2) do not, and a benchmark build is no place to hold that up.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOBU_TESTS=OFF -DKOBU_BENCH=ON -DKOBU_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kobu_gdb_bench
bench=$build/bench/kobu_gdb_bench
elf=$build/firmware/kobu-example.elf
[[ -x $bench ]] || { echo "gdb_qemu.sh: $bench was not built (qemu-system-arm or the firmware missing?)" >&2; exit 1; }
[[ -f $elf ]] || { echo "gdb_qemu.sh: no firmware at $elf" >&2; exit 1; }

results=$(mktemp "${TMPDIR:-/tmp}/kobu-gdb-qemu.XXXXXX")
trap 'rm -f "$results"' EXIT

# Runs one case and appends its line, tagged with the round, to the results.
# Fails the script when the bench fails, prints no result or counts errors.
run_case() {
    local round=$1 line
    shift
    if ! line=$("$bench" --elf "$elf" --seconds "$seconds" "$@"); then
        echo "gdb_qemu.sh: round $round: kobu_gdb_bench $* failed" >&2
        exit 1
    fi
    line=$(grep -E '^case=' <<<"$line" | tail -n 1 || true)
    if [[ -z $line ]]; then
        echo "gdb_qemu.sh: round $round: kobu_gdb_bench $* printed no result" >&2
        exit 1
    fi
    if ! grep -qE '(^| )errors=0( |$)' <<<"$line"; then
        echo "gdb_qemu.sh: round $round: kobu_gdb_bench $*: $line" >&2
        exit 1
    fi
    echo "round=$round $line" >>"$results"
    echo "round=$round $line"
}

# The value of key in a result line.
field() {
    tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"
}

echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|L1d|L2|L3)' || true
qemu-system-arm --version | head -n 1 || true
echo "== runs ($runs rounds, $seconds s per case)"
for ((round = 1; round <= runs; ++round)); do
    for transport in ring mailbox; do
        for kase in up down; do
            for payload in 16 256 1024; do
                run_case "$round" --case "$kase" --transport "$transport" --payload "$payload"
                if [[ $kase == up && $transport == ring && $payload == 1024 ]]; then
                    # The server's own limit for blocks the size the ring moved per poll.
                    per_poll=$(field bytes_per_poll "$(tail -n 1 "$results")")
                    block=$(python3 -c 'import sys; print(max(4, 4 * round(float(sys.argv[1]) / 4)))' "$per_poll")
                    run_case "$round" --case plain-block --block "$block"
                fi
            done
        done
    done
    run_case "$round" --case up --transport mailbox --payload 64
    run_case "$round" --case plain-mailbox --payload 64
done

echo "== medians"
python3 - "$results" <<'EOF'
import statistics
import sys

rows = []
with open(sys.argv[1]) as f:
    for line in f:
        rows.append(dict(kv.split("=", 1) for kv in line.split()))


def key(r):
    if r["case"] in ("up", "down"):
        return (r["case"], r["transport"], int(r["payload"]))
    if r["case"] == "plain-block":
        return ("plain-block", "-", None)
    return (r["case"], "-", int(r["payload"]))


order = []
groups = {}
for r in rows:
    k = key(r)
    if k not in groups:
        order.append(k)
        groups[k] = []
    groups[k].append(r)


def med(rs, name):
    return statistics.median(float(r[name]) for r in rs)


def n(x, decimals=0):
    """x with its thousands apart, as docs/performance.md writes them."""
    return f"{x:,.{decimals}f}".replace(",", " ")


print("| case | transport | payload B | messages/s | bytes/s | polls/s | bytes/poll | packets/poll | target runs |")
print("|---|---|---|---|---|---|---|---|---|")
for k in order:
    rs = groups[k]
    kase, transport, payload = k
    if kase.startswith("plain"):
        size = f"block {med(rs, 'block'):.0f}" if kase == "plain-block" else f"{payload} (slot {payload + 8})"
        messages = f"{n(med(rs, 'cycles_per_s'))} cycles"
    else:
        size = str(payload)
        messages = n(med(rs, 'messages_per_s'))
    print(f"| {kase} | {transport} | {size} | {messages} | {n(med(rs, 'bytes_per_s'))} | "
          f"{n(med(rs, 'polls_per_s'))} | {n(med(rs, 'bytes_per_poll'), 1)} | "
          f"{med(rs, 'packets_per_poll'):.2f} | {med(rs, 'target_runs'):.3f} |")

print()
print("| case | transport | payload B | in KOBU_GdbPoll | target's refused sends/poll | halt µs | m µs | M µs | c µs |")
print("|---|---|---|---|---|---|---|---|---|")
for k in order:
    rs = groups[k]
    kase, transport, payload = k
    size = "block" if payload is None else str(payload)
    if kase.startswith("plain"):
        print(f"| {kase} | {transport} | {size} | - | - | {med(rs, 'halt_us'):.1f} | {med(rs, 'read_us'):.1f} | "
              f"{med(rs, 'write_us'):.1f} | {med(rs, 'continue_us'):.1f} |")
    else:
        print(f"| {kase} | {transport} | {size} | {med(rs, 'in_poll'):.3f} | {med(rs, 'dropped_per_poll'):.1f} "
              f"| - | - | - | - |")


def ratios(num_key, num_field, den_key, den_field):
    by_round = {}
    for r in rows:
        by_round.setdefault(r["round"], {})[key(r)] = r
    out = []
    for rnd in sorted(by_round, key=int):
        got = by_round[rnd]
        if num_key in got and den_key in got and float(got[den_key][den_field]) > 0:
            out.append(float(got[num_key][num_field]) / float(got[den_key][den_field]))
    return out


print()
checks = [
    ("ring up 1024 B bytes/s / plain-block bytes/s", 0.7,
     ratios(("up", "ring", 1024), "bytes_per_s", ("plain-block", "-", None), "bytes_per_s")),
    ("mailbox up 64 B messages/s / plain-mailbox cycles/s", 0.6,
     ratios(("up", "mailbox", 64), "messages_per_s", ("plain-mailbox", "-", 64), "cycles_per_s")),
]
for name, target, rs in checks:
    m = statistics.median(rs)
    verdict = "met" if m >= target else "MISSED"
    print(f"{name}: median {m:.3f} ({min(rs):.3f} to {max(rs):.3f} over {len(rs)} rounds; "
          f"per round {' '.join(f'{x:.3f}' for x in rs)}); target >= {target}: {verdict}")
EOF
