#!/usr/bin/env bash
# Runs kobu_habits_bench RUNS times (every group, each in a process of its
# own) and prints, per ratio, time and allocation count, the median over the
# runs and the spread, then each target of the host-habits round with its
# verdict. The machine may be shared: the runs interleave with whatever else
# runs, and the median stands for the figure.
# Usage: bench/habits_medians.sh [BUILD_DIR] [RUNS] [extra Google Benchmark flags]
#   defaults build-bench2, 5; e.g. --benchmark_min_time=0.2
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench2}
runs=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
if [ ! -x "$build/bench/kobu_habits_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOBU_TESTS=OFF -DKOBU_BENCH=ON >/dev/null
fi
cmake --build "$build" --target kobu_habits_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for run in $(seq 1 "$runs"); do
  "$build/bench/kobu_habits_bench" --benchmark_color=false "$@" >"$out/run$run.txt" 2>"$out/run$run.err" ||
    { echo "run $run failed:"; tail -5 "$out/run$run.err"; exit 1; }
  echo "run $run of $runs done"
done
python3 - "$out" "$runs" <<'PY'
import glob, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
figures = {}
for path in sorted(glob.glob(f"{out}/run*.txt")):
    for line in open(path):
        kind, _, rest = line.partition(" ")
        if kind not in ("RATIO", "NS", "ALLOC") or "\t" not in rest:
            continue
        label, value = rest.rstrip("\n").rsplit("\t", 1)
        if value != "missing":
            figures.setdefault((kind, label), []).append(float(value))
for kind in ("NS", "ALLOC", "RATIO"):
    print(f"== {kind.lower()} (median of {runs} runs; min, max)")
    for (k, label), values in sorted(figures.items()):
        if k == kind:
            print(f"  {label:60s} {statistics.median(values):10.3f}   ({min(values):.3f}, {max(values):.3f})")

def median(kind, label):
    values = figures.get((kind, label))
    return statistics.median(values) if values else None

checks = []
for n in (1, 2, 8, 64):
    checks.append((f"e2e 1024 B, {n} waiting vs memcpy >= 0.125", median("RATIO", f"e2e 1024 B, {n} waiting vs memcpy"), lambda v: v >= 0.125))
for label, v in sorted(((l, statistics.median(vals)) for (k, l), vals in figures.items()
                        if k == "ALLOC" and (l.startswith("Waiting/") or l.startswith("Channels/")))):
    checks.append((f"no allocation per message: {label}", v, lambda v: v == 0))
checks.append(("4096 B / 1024 B per byte, 64 waiting <= 1.0", median("RATIO", "4096 B / 1024 B, 64 waiting, time per byte"), lambda v: v <= 1.0))
checks.append(("100 vs 1 channels (share) <= 2.0", median("RATIO", "100 vs 1 channels (share), time per message"), lambda v: v <= 2.0))
for size in (16, 256, 1024, 4096, 16384, 65000):
    floor = 1.0 if size <= 4096 else 0.7
    checks.append((f"playback {size} B vs read() per message >= {floor}", median("RATIO", f"playback {size} B vs read() per message"), lambda v, f=floor: v >= f))
    checks.append((f"playback {size} B vs 256 KiB blocks >= 0.5", median("RATIO", f"playback {size} B vs 256 KiB blocks"), lambda v: v >= 0.5))
checks.append(("h2t with request 1024 B vs memcpy >= 0.25", median("RATIO", "h2t with request 1024 B vs memcpy"), lambda v: v >= 0.25))
checks.append(("serve 16 B vs host's own reads >= 0.667", median("RATIO", "serve 16 B vs host's own reads"), lambda v: v >= 2 / 3))
checks.append(("serve 1024 B vs raw TCP 64 KiB sends >= 0.8", median("RATIO", "serve 1024 B vs raw TCP 64 KiB sends"), lambda v: v >= 0.8))
print(f"== targets (medians of {runs} runs)")
for label, value, ok in checks:
    verdict = "missing" if value is None else ("met" if ok(value) else "MISSED")
    shown = "-" if value is None else f"{value:.3f}"
    print(f"  {label:60s} {shown:>10s}  {verdict}")
PY
