#!/usr/bin/env bash
# kobu-log on hand-made record files: sound, truncated and corrupt.
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# version 2; messages (ProcID 1, chan 0x1000, "abcd"), (ProcID 2, chan 0x2000,
# i16 samples 1 and -2 little-endian), (ProcID 1, chan 0x1000, empty payload)
python3 - "$work" <<'PY'
import struct, sys
d = sys.argv[1]
def msg(proc, chan, payload):
    return struct.pack('<HHI', 8 + len(payload), proc, chan) + payload
good = struct.pack('<I', 2) + msg(1, 0x1000, b'abcd') + msg(2, 0x2000, struct.pack('<hh', 1, -2)) + msg(1, 0x1000, b'')
open(d + '/good.kob', 'wb').write(good)
open(d + '/truncated.kob', 'wb').write(good + msg(1, 0x1000, b'xyz')[:9])
open(d + '/corrupt.kob', 'wb').write(good + struct.pack('<HHI', 5, 1, 0x1000))
open(d + '/version.kob', 'wb').write(struct.pack('<I', 3) + msg(1, 0x1000, b'a'))
open(d + '/empty.kob', 'wb').write(b'')
PY

"$tool" check "$work/good.kob" | grep -q "ok, 3 messages" || fail "check good"
out=$("$tool" list "$work/good.kob")
echo "$out" | grep -qE '^ +0 +4 +1 0x00001000 +4$' || fail "list line 0: $out"
echo "$out" | grep -qE '^ +1 +16 +2 0x00002000 +4$' || fail "list line 1: $out"
echo "$out" | grep -qE '^ +2 +28 +1 0x00001000 +0$' || fail "list line 2: $out"
[ "$("$tool" list "$work/good.kob" --chan 0x2000 | wc -l)" = 2 ] || fail "list filter"
info=$("$tool" info "$work/good.kob")
echo "$info" | grep -q "messages: 3" || fail "info count"
echo "$info" | grep -q "ProcID 1 .*channel 0x00001000 .* 2 messages .* 4 bytes" || fail "info per channel: $info"
"$tool" extract "$work/good.kob" --chan 0x1000 --out "$work/ch.bin"
[ "$(cat "$work/ch.bin")" = "abcd" ] || fail "extract binary"
csv=$("$tool" extract "$work/good.kob" --chan 0x2000 --csv i16)
[ "$csv" = $'message,sample,value\n1,0,1\n1,1,-2' ] || fail "extract csv: $csv"
csv=$("$tool" extract "$work/good.kob" --chan 0x2000 --csv i16 --big)
[ "$csv" = $'message,sample,value\n1,0,256\n1,1,-257' ] || fail "extract csv big: $csv"
"$tool" dump "$work/good.kob" --index 0 | grep -q "61 62 63 64" || fail "dump"
"$tool" plot "$work/good.kob" --chan 0x2000 --type i16 --out "$work/p.svg"
grep -q "<svg" "$work/p.svg" && grep -q "polyline" "$work/p.svg" || fail "plot"

# Truncated: check names the unfinished message; info reports the tail.
if "$tool" check "$work/truncated.kob" 2>"$work/err"; then fail "check truncated accepted"; fi
grep -q "unfinished message at offset 36" "$work/err" || fail "truncated message: $(cat "$work/err")"
"$tool" info "$work/truncated.kob" | grep -q "tail: unfinished message at offset 36" || fail "info tail"
# Corrupt: a count below the header.
if "$tool" check "$work/corrupt.kob" 2>"$work/err"; then fail "check corrupt accepted"; fi
grep -q "corrupt message at offset 36: count 5" "$work/err" || fail "corrupt message: $(cat "$work/err")"
if "$tool" list "$work/corrupt.kob" >/dev/null 2>&1; then fail "list corrupt exit code"; fi
# Wrong version word, empty file, missing file, bad usage.
if "$tool" check "$work/version.kob" 2>"$work/err"; then fail "check version accepted"; fi
grep -q "version word is 3" "$work/err" || fail "version message"
if "$tool" check "$work/empty.kob" 2>/dev/null; then fail "empty accepted"; fi
if "$tool" check "$work/missing.kob" 2>/dev/null; then fail "missing accepted"; fi
if "$tool" frobnicate x 2>/dev/null; then fail "unknown command accepted"; fi
"$tool" extract --help | grep -q -- "--csv TYPE" || fail "help"
echo "kobu-log ok"
