#!/usr/bin/env bash
# kobu-log on hand-made record files: sound, truncated and corrupt; filters,
# exit codes, the chart's text, its pixels, and arrival times from an index.
set -euo pipefail
tool=$1
here=$(dirname "$0")
work=$(mktemp -d)
writer=
trap '[ -n "$writer" ] && kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT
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
# Channel 0x1000 on two processors, and samples for a two-channel chart.
two = struct.pack('<I', 2)
for k in range(40):
    two += msg(1 + k % 2, 0x1000, struct.pack('<4h', *[100 * k + i for i in range(4)]))
    two += msg(1, 0x1004, struct.pack('<4h', *[-50 * k] * 4))
open(d + '/two.kob', 'wb').write(two)
# Arrival indexes for good.kob (offsets 4, 16, 28): one that matches, one
# whose second entry names another offset, one with a bad magic.
def index(entries, magic=b'KOBUIDX1'):
    return magic + struct.pack('<II', 1, 0) + b''.join(struct.pack('<QQ', o, t) for o, t in entries)
t0 = 1714566896789000000  # 2024-05-01T12:34:56.789Z
open(d + '/good.kob.idx', 'wb').write(index([(4, t0), (16, t0 + 1500000), (28, t0 + 3600 * 10**9)]))
open(d + '/skip.kob', 'wb').write(good)
open(d + '/skip.kob.idx', 'wb').write(index([(4, t0), (20, t0), (28, t0 + 1000000)]))
open(d + '/badidx.kob', 'wb').write(good)
open(d + '/badidx.kob.idx', 'wb').write(index([(4, t0)], b'KOBUIDX2'))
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
grep -q "<svg" "$work/p.svg" && grep -q 'class="envelope"' "$work/p.svg" || fail "plot"

# --index counts within the filtered messages: the second of channel 0x1000
# is the file's message 2. A range that runs backwards is refused.
out=$("$tool" list "$work/good.kob" --chan 0x1000 --index 1 | tail -n +2)
echo "$out" | grep -qE '^ +2 +28 +1 0x00001000 +0$' || fail "--index within the filter: $out"
"$tool" dump "$work/good.kob" --chan 0x1000 --index 0-1 | grep -c "^message" | grep -qx 2 || fail "dump --index range"
set +e
"$tool" list "$work/good.kob" --index 5-2 >/dev/null 2>&1; [ $? = 2 ] || fail "--index 5-2 accepted"
set -e
"$tool" list --help | grep -q "counting from 0 within the" || fail "list help on --index"

# Damage gives exit code 1 and a line naming the offset from every command;
# what comes before the damage is still shown.
for case in "truncated:unfinished message at offset 36" "corrupt:corrupt message at offset 36: count 5" \
            "version:version word is 3 at offset 0"; do
    file=$work/${case%%:*}.kob
    want=${case#*:}
    for command in info list dump "extract --chan 0x1000" "plot --chan 0x2000 --type i16 --out $work/d.svg" check; do
        read -ra args <<<"$command"
        set +e
        "$tool" "${args[0]}" "$file" "${args[@]:1}" >"$work/out" 2>"$work/err"
        rc=$?
        set -e
        [ $rc = 1 ] || fail "$command on ${case%%:*}: exit code $rc"
        grep -q "$want" "$work/err" || fail "$command on ${case%%:*}: $(cat "$work/err")"
    done
done
out=$("$tool" list "$work/truncated.kob" 2>/dev/null || true)
echo "$out" | grep -qE '^ +2 +28 ' || fail "list stops short of the damage: $out"
out=$("$tool" info "$work/truncated.kob" 2>/dev/null || true)
echo "$out" | grep -q "tail: unfinished message at offset 36" || fail "info tail: $out"
[ "$("$tool" extract "$work/corrupt.kob" --chan 0x1000 2>/dev/null)" = "abcd" ] || fail "extract before the damage"
grep -q 'class="envelope"' "$work/d.svg" || fail "plot before the damage"
if "$tool" check "$work/empty.kob" 2>/dev/null; then fail "empty accepted"; fi
if "$tool" check "$work/missing.kob" 2>/dev/null; then fail "missing accepted"; fi
if "$tool" frobnicate x 2>/dev/null; then fail "unknown command accepted"; fi
"$tool" extract --help | grep -q -- "--csv TYPE" || fail "help"

# Filters that match nothing: exit code 3 with a word on it, for each command.
for command in "list --chan 0x3000" "dump --proc 9" "extract --chan 0x1000 --proc 2" "list --index 3" \
               "plot --chan 0x3000 --out $work/none.svg"; do
    read -ra args <<<"$command"
    set +e
    "$tool" "${args[0]}" "$work/good.kob" "${args[@]:1}" >/dev/null 2>"$work/err"
    rc=$?
    set -e
    [ $rc = 3 ] || fail "$command: exit code $rc"
    grep -q "no message matches" "$work/err" || fail "$command: $(cat "$work/err")"
done
# One selection over two processors is warned about; --proc settles it.
"$tool" extract "$work/two.kob" --chan 0x1000 --csv i16 >/dev/null 2>"$work/err"
grep -q "warning: channel 0x1000 is on ProcIDs 1, 2" "$work/err" || fail "no merge warning: $(cat "$work/err")"
"$tool" extract "$work/two.kob" --chan 0x1000 --proc 1 --csv i16 >/dev/null 2>"$work/err"
[ ! -s "$work/err" ] || fail "merge warning with --proc: $(cat "$work/err")"

# The chart's text: title with processor and channel, axis titles, ticks on
# both axes; several channels with a legend; sizes and help.
"$tool" plot "$work/two.kob" --chan 0x1000 --proc 1 --type i16 --out "$work/one.svg"
grep -q '>ProcID 1 / channel 0x1000: 80 i16 samples<' "$work/one.svg" || fail "plot title: $(grep title "$work/one.svg")"
grep -q 'class="xtitle"[^>]*>sample number<' "$work/one.svg" || fail "x axis title"
grep -q 'class="ytitle"[^>]*>value (i16, little-endian)<' "$work/one.svg" || fail "y axis title"
xt=$(grep -o 'class="xtick"[^>]*>[^<]*<' "$work/one.svg" | sed 's/.*>\(.*\)</\1/' | tr '\n' ' ')
[ "$xt" = "0 10 20 30 40 50 60 70 " ] || fail "x tick labels: $xt"
yt=$(grep -o 'class="ytick"[^>]*>[^<]*<' "$work/one.svg" | sed 's/.*>\(.*\)</\1/' | tr '\n' ' ')
[ "$yt" = "0 1000 2000 3000 " ] || fail "y tick labels: $yt"
"$tool" plot "$work/two.kob" --chan 0x1000 --chan 0x1004 --proc 1 --type i16 --out "$work/two.svg"
[ "$(grep -c 'class="envelope"' "$work/two.svg")" = 2 ] || fail "two series"
grep -q 'class="legend"[^>]*>channel 0x1000 (80 samples)<' "$work/two.svg" || fail "legend 0x1000"
grep -q 'class="legend"[^>]*>channel 0x1004 (160 samples)<' "$work/two.svg" || fail "legend 0x1004"
grep -q '>ProcID 1 / channels 0x1000, 0x1004: 240 i16 samples<' "$work/two.svg" || fail "two-channel title"
"$tool" plot --help | grep -q -- "--index FIRST\[-LAST\]" || fail "plot help lacks --index"
set +e
for size in 0x300 800x0 10x10 99999999999x300 -5x300 800x300x2; do
    "$tool" plot "$work/two.kob" --chan 0x1000 --size $size --out "$work/s.svg" 2>"$work/err"
    [ $? = 2 ] && grep -q "size" "$work/err" || fail "--size $size accepted"
done
set -e
python3 "$here/kobu_log_plot_check.py" "$tool" "$work"

# --time: arrival times from FILE.idx, in UTC with milliseconds.
out=$("$tool" list "$work/good.kob" --time)
echo "$out" | head -1 | grep -q "arrival (UTC)" || fail "--time heading: $out"
echo "$out" | grep -qE '^ +0 +4 +1 0x00001000 +4  2024-05-01T12:34:56\.789Z$' || fail "--time line 0: $out"
echo "$out" | grep -qE '^ +1 +16 .*  2024-05-01T12:34:56\.790Z$' || fail "--time line 1: $out"
echo "$out" | grep -qE '^ +2 +28 .*  2024-05-01T13:34:56\.789Z$' || fail "--time line 2: $out"
out=$("$tool" list "$work/good.kob" --time --chan 0x2000)
echo "$out" | grep -qE '^ +1 +16 .*  2024-05-01T12:34:56\.790Z$' || fail "--time with a filter: $out"
# An entry for another offset gives no time to the message it stands for.
out=$("$tool" list "$work/skip.kob" --time 2>"$work/err")
echo "$out" | grep -qE '^ +1 +16 .*  -$' || fail "--time unmatched entry: $out"
echo "$out" | grep -qE '^ +2 +28 .*  2024-05-01T12:34:56\.790Z$' || fail "--time after an unmatched entry: $out"
grep -q "1 listed message has no entry" "$work/err" || fail "--time unmatched note: $(cat "$work/err")"
# No index, or a bad one: said once on stderr, and the list has no times.
out=$("$tool" list "$work/truncated.kob" --time 2>"$work/err" || true)
grep -q "no arrival index" "$work/err" || fail "--time without an index: $(cat "$work/err")"
echo "$out" | grep -qE '^ +0 +4 +1 0x00001000 +4$' || fail "--time without an index lists: $out"
out=$("$tool" list "$work/badidx.kob" --time 2>"$work/err")
[ "$(grep -c "not an arrival index" "$work/err")" = 1 ] || fail "--time bad header: $(cat "$work/err")"
echo "$out" | grep -qE '^ +2 +28 +1 0x00001000 +0$' || fail "--time bad header lists: $out"
"$tool" list --help | grep -q "UTC" || fail "--time help"

# info keeps its per-channel table bounded: 65536 pairs are listed, the
# messages of the 100 further distinct pairs are counted together.
python3 - "$work/pairs.kob" <<'PY'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<I', 2))
    for i in range(65536 + 100):
        f.write(struct.pack('<HHI', 9, 1 + i % 7, 4 * i) + b'x')
    f.write(struct.pack('<HHI', 9, 1, 0) + b'y')  # a listed pair again
PY
out=$("$tool" info "$work/pairs.kob")
[ "$(grep -c "^  ProcID .* channel 0x" <<<"$out")" = 65536 ] || fail "info lists more or fewer than 65536 pairs"
grep -q "^  100 more pairs, not listed (the table keeps the first 65536): 100 messages 100 bytes$" <<<"$out" ||
    fail "info pairs left out: $(echo "$out" | tail -3)"
grep -qE "ProcID 1 +channel 0x00000000 +2 messages" <<<"$out" || fail "info listed pair counted again"

# plot reads its file twice, so a FIFO is refused before it is opened (it
# would block there, or draw two different streams).
mkfifo "$work/fifo"
set +e
timeout 20 "$tool" plot "$work/fifo" --chan 0x1000 --out "$work/f.svg" 2>"$work/err"
rc=$?
set -e
[ $rc = 2 ] && grep -q "not a regular file" "$work/err" || fail "plot of a FIFO: exit $rc, $(cat "$work/err")"

# A file that grows while it is plotted (a session still recording): a writer
# appends 20 MB of messages of the plotted channel while plot reads; plot
# ends with 0 (or 1) and a whole chart, never with a signal.
python3 - "$work/growing.kob" <<'PY'
import struct, sys
msg = lambda k: struct.pack('<HHI', 8 + 64, 1, 0x1000) + struct.pack('<32h', *[(k * 7 + i) % 3000 for i in range(32)])
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<I', 2) + b''.join(msg(k) for k in range(100000)))
PY
python3 - "$work/growing.kob" <<'PY' &
import struct, sys
msg = struct.pack('<HHI', 8 + 64, 1, 0x1000) + struct.pack('<32h', *range(-16, 16))
with open(sys.argv[1], 'ab') as f:
    for _ in range(290):
        f.write(msg * 1000)
        f.flush()
PY
writer=$!
set +e
timeout 60 "$tool" plot "$work/growing.kob" --chan 0x1000 --proc 1 --type i16 --out "$work/g.svg" 2>"$work/err"
rc=$?
set -e
wait "$writer"
writer=
[ $rc = 0 ] || [ $rc = 1 ] || fail "plot of a growing file: exit $rc, $(cat "$work/err")"
[ $rc = 1 ] || grep -q "</svg>" "$work/g.svg" || fail "plot of a growing file: no whole chart"
echo "kobu-log ok"
