#!/usr/bin/env bash
# Starts a broker of its own (/usr/sbin/mosquitto on a free loopback port,
# its configuration in a temporary directory, persistence off), runs
# kobu_mqtt_bench RUNS times against it and prints, per case (QoS, publishers,
# payload), the median and range of each figure of the bridge and of the plain
# libmosquitto publisher, and the target (bridge / plain messages per second
# at least 0.8) with its verdict. The broker is ended by its PID on exit.
# The machine may be shared: the runs interleave with whatever else runs, and
# the median stands for the figure; the load average is printed with them.
# Usage: bench/mqtt_medians.sh [BUILD_DIR] [RUNS] [kobu_mqtt_bench flags, e.g. --qos 1 --messages 20000]
#   defaults build-bench-release, 5
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench-release}
runs=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
if [ ! -x "$build/bench/kobu_mqtt_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOBU_TESTS=OFF -DKOBU_BENCH=ON >/dev/null
fi
cmake --build "$build" --target kobu_mqtt_bench >/dev/null
mosquitto=/usr/sbin/mosquitto
[ -x "$mosquitto" ] || { echo "no $mosquitto (tools/install-deps installs it)"; exit 1; }

dir=$(mktemp -d)
broker=
stop_broker() {
  if [ -n "$broker" ]; then
    kill "$broker" 2>/dev/null || true
    wait "$broker" 2>/dev/null || true
    broker=
  fi
}
trap 'stop_broker; rm -rf "$dir"' EXIT

# A loopback port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
# Whether something listens on 127.0.0.1:$1 (from /proc, no connection made).
listens() {
  grep -q "$(printf ' 0100007F:%04X 00000000:0000 0A ' "$1")" /proc/net/tcp
}

# Subscribers of QoS 1 must not lose a message to a queue bound, so the
# per-client queue has none; everything else is the broker's default.
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$dir/mosquitto.conf" <<EOF
user $(id -un)
per_listener_settings false
allow_anonymous true
persistence false
log_dest file $dir/broker.log
log_type error
log_type warning
max_queued_messages 0
listener $port 127.0.0.1
EOF
  "$mosquitto" -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
  broker=$!
  for _ in $(seq 1 200); do
    listens "$port" && break
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.025
  done
  listens "$port" && break
  stop_broker  # most likely the port was taken meanwhile
done
[ -n "$broker" ] || { echo "the broker did not start:"; cat "$dir/broker.log" 2>/dev/null; exit 1; }

echo "broker: mosquitto $($mosquitto -h 2>&1 | head -1 | awk '{print $3}') on 127.0.0.1:$port (PID $broker)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
for run in $(seq 1 "$runs"); do
  # Every other run starts each case with the other side.
  "$build/bench/kobu_mqtt_bench" --port "$port" --rotate "$run" "$@" >"$dir/run$run.txt" 2>"$dir/run$run.err" ||
    { echo "run $run failed:"; grep FAILED "$dir/run$run.txt" || true; tail -5 "$dir/run$run.err"; exit 1; }
  echo "run $run of $runs done (load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
kill -0 "$broker" 2>/dev/null || { echo "the broker ended during the runs:"; cat "$dir/broker.log"; exit 1; }

python3 - "$dir" "$runs" <<'PY'
import glob, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
figs, ratios, cases = {}, {}, []
for path in sorted(glob.glob(f"{out}/run*.txt")):
    for line in open(path):
        words = line.rstrip("\n").split("\t")
        head = words[0].split()
        if head[0] == "FIG" and len(head) == 4:
            figs.setdefault((head[1], head[2], head[3]), []).append(float(words[1]))
            if head[2] not in cases:
                cases.append(head[2])
        elif head[0] == "RATIO" and len(head) == 2:
            ratios.setdefault(head[1], []).append(float(words[1]))

def show(values, scale=1.0, digits=0):
    if not values:
        return "missing"
    v = [x / scale for x in values]
    return f"{statistics.median(v):.{digits}f} ({min(v):.{digits}f}..{max(v):.{digits}f})"

print(f"== the bridge vs plain libmosquitto (median of {runs} runs; min..max)")
print("   case: QoS / publishers / payload; msg/s and payload bytes/s from the first publish to the subscriber having all")
for figure, scale, digits, unit in (("msg/s", 1e3, 1, "k msg/s"), ("B/s", 1e6, 1, "MB/s"),
                                    ("acked-msg/s", 1e3, 1, "k msg/s acknowledged at the publishers"),
                                    ("cpu-us/msg", 1, 2, "publisher CPU us per message (its loop spins: Poll(0), loop(0))"),
                                    ("duplicates", 1, 0, "duplicates the subscriber dropped (QoS 1 allows them)"),
                                    ("lost", 1, 0, "messages lost (QoS 0 only)")):
    print(f"-- {unit}")
    for case in cases:
        print(f"  {case:14s} bridge {show(figs.get((figure, case, 'bridge')), scale, digits):28s}"
              f" plain {show(figs.get((figure, case, 'plain')), scale, digits)}")
print(f"== targets (medians of {runs} runs)")
for case in cases:
    values = ratios.get(case)
    if not values:
        print(f"  {case:14s} bridge / plain msg/s >= 0.8   missing")
        continue
    m = statistics.median(values)
    verdict = "met" if m >= 0.8 else "MISSED"
    print(f"  {case:14s} bridge / plain msg/s >= 0.8   {m:.3f} ({min(values):.3f}..{max(values):.3f})  {verdict}")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
