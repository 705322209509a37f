#!/usr/bin/env bash
# The channel server forwarding one channel at the demo's full rate: kobu-demo
# streams one target-to-host channel unpaced (--rate 0), alone and then served
# to one TCP client on loopback, RUNS times in turn. The client's bytes and
# CRC-32 are held against what the demo read and verified. Each run prints the
# demo's rate both ways and the served/alone ratio of that run; the last lines
# give the medians (the machine may be shared, so single runs are noisy).
# Exit code 1 when a byte is missing or differs in any run.
# Usage: bench/serve_rate.sh [BUILD_DIR] [SECONDS] [RUNS] [READER]
#   defaults build-bench-release, 3, 5, c
#   READER c: bench/serve_reader.cc (costs the host little); python: a Python
#   recv loop on the same machine, as a host tool would be.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench-release}
seconds=${2:-3}
runs=${3:-5}
reader=${4:-c}
if [ ! -x "$build/kobu-demo" ] || [ ! -x "$build/bench/kobu_serve_reader" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOBU_TESTS=OFF -DKOBU_BENCH=ON >/dev/null
fi
cmake --build "$build" --target kobu-demo kobu_serve_reader >/dev/null

python3 - "$build" "$seconds" "$runs" "$reader" <<'PY'
import re, socket, statistics, subprocess, sys, time, zlib
build, seconds, runs, reader = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
demo = f"{build}/kobu-demo"
options = ["--proc", "zorin", "--channels", "1", "--outputs", "0", "--size", "16-512", "--rate", "0",
           "--mode", "memory", "--duration", seconds, "--quiet"]
rate_line = re.compile(r"^to host: .*\(([0-9.]+) MB/s\)", re.M)

def alone():
    out = subprocess.run([demo, *options], stdout=subprocess.PIPE, text=True, check=True).stdout
    return float(rate_line.search(out)[1])

def python_reader(port):
    sock = socket.create_connection(("127.0.0.1", port))
    crc, size = 0, 0
    while chunk := sock.recv(1 << 20):
        size += len(chunk)
        crc = zlib.crc32(chunk, crc)
    return size, crc

def served():
    proc = subprocess.Popen([demo, "--serve", "0", "--serve-wait", "1", *options], stdout=subprocess.PIPE, text=True)
    port = None
    for line in proc.stdout:
        m = re.match(r"serving zorin1\.in0 on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m[1])
        if line.startswith("waiting for"):
            break
    if reader == "python":
        size, crc = python_reader(port)
    else:
        got = subprocess.run([f"{build}/bench/kobu_serve_reader", str(port)], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.split()
        size, crc = int(got[1]), int(got[3], 16)
    out = proc.stdout.read()
    rc = proc.wait()
    m = re.search(r"served zorin1\.in0: (\d+) bytes in (\d+) messages to clients, crc32 ([0-9a-f]{8})", out)
    produced, want = int(m[1]), int(m[3], 16)
    ok = rc == 0 and size == produced and crc == want
    if not ok:
        print(f"LOSS: rc {rc}, client {size} of {produced} bytes, crc {crc:08x} want {want:08x}")
    return float(rate_line.search(out)[1]), size, ok

alones, serveds, ratios, all_ok = [], [], [], True
for run in range(1, runs + 1):
    a = alone()
    s, size, ok = served()
    all_ok &= ok
    alones.append(a)
    serveds.append(s)
    ratios.append(s / a)
    print(f"run {run}: alone {a:.2f} MB/s, served {s:.2f} MB/s ({size} bytes at the {reader} reader, "
          f"{'no loss' if ok else 'LOSS'}), ratio {s / a:.2f}")
print(f"median of {runs}: alone {statistics.median(alones):.2f} MB/s, served {statistics.median(serveds):.2f} MB/s, "
      f"served/alone {statistics.median(ratios):.2f}")
print("no loss: every byte arrived in every run, CRC-32 matches" if all_ok else "LOSS in at least one run")
sys.exit(0 if all_ok else 1)
PY
