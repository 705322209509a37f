#!/usr/bin/env bash
# The channel server forwarding one channel at the demo's full rate: kobu-demo
# streams one target-to-host channel unpaced (--rate 0), once alone and once
# served to a TCP client on loopback, and the client's bytes and CRC-32 are
# held against what the demo read and verified. Prints the demo's rate both
# ways and the client's rate; exit code 1 when a byte is missing or differs.
# Usage: bench/serve_rate.sh [BUILD_DIR] [SECONDS]   (default build-bench-release, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench-release}
seconds=${2:-3}
if [ ! -x "$build/kobu-demo" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOBU_TESTS=OFF >/dev/null
  cmake --build "$build" --target kobu-demo >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(--proc zorin --channels 1 --outputs 0 --size 16-512 --rate 0 --mode memory --duration "$seconds" --quiet)

"$build/kobu-demo" "${options[@]}" >"$work/alone.txt"
alone=$(sed -nE 's/^to host: .*\(([0-9.]+) MB\/s\).*/\1/p' "$work/alone.txt")

python3 - "$build/kobu-demo" "$work" "${options[@]}" <<'PY'
import re, socket, subprocess, sys, time, zlib
demo, work, options = sys.argv[1], sys.argv[2], sys.argv[3:]
proc = subprocess.Popen([demo, "--serve", "0", "--serve-wait", "1", *options], stdout=subprocess.PIPE, text=True)
port = None
for line in proc.stdout:
    m = re.match(r"serving zorin1\.in0 on 127\.0\.0\.1:(\d+)", line)
    if m:
        port = int(m[1])
    if line.startswith("waiting for"):
        break
sock = socket.create_connection(("127.0.0.1", port))
crc, size, first, last = 0, 0, None, None
while True:
    chunk = sock.recv(1 << 20)
    if not chunk:
        break
    now = time.monotonic()
    first = first or now
    last = now
    size += len(chunk)
    crc = zlib.crc32(chunk, crc)
out = proc.stdout.read()
rc = proc.wait()
m = re.search(r"served zorin1\.in0: (\d+) bytes in (\d+) messages to clients, crc32 ([0-9a-f]{8})", out)
rate = re.search(r"^to host: .*\(([0-9.]+) MB/s\)", out, re.M)
produced, messages, want = int(m[1]), int(m[2]), int(m[3], 16)
span = (last - first) if first and last and last > first else float("nan")
print(f"served: demo {rate[1]} MB/s with the client; client received {size} of {produced} bytes "
      f"({messages} messages), {size / span / 1e6:.2f} MB/s while data came")
ok = rc == 0 and size == produced and crc == want
print("no loss: every byte arrived, CRC-32 matches" if ok else f"LOSS: rc {rc}, crc {crc:08x} want {want:08x}")
sys.exit(0 if ok else 1)
PY
echo "alone:  demo $alone MB/s without the server"
