#!/usr/bin/env bash
# kobu-demo with its defaults and with a short variant of options: a clean
# exit, the summary, and a record file that kobu-log checks and plots.
set -euo pipefail
demo=$1
log=$2
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Defaults: the record file lands at the library's default path, logfile.kob
# in the current directory.
(cd "$work" && "$demo" >out.txt 2>err.txt) || { cat "$work/out.txt" "$work/err.txt"; fail "defaults exit code"; }
grep -q "every message and every byte verified" "$work/out.txt" || fail "defaults summary"
grep -qE "flow control: [1-9][0-9]* pauses? and [1-9][0-9]* resumes?" "$work/out.txt" || fail "no flow pause and resume"
grep -q "zorin1.in0" "$work/out.txt" || fail "summary table"
# Every line but the record file's (its path is as long as it is) fits 80 columns.
long=$(grep -v "logfile.kob" "$work/out.txt" | awk 'length > 80')
[ -z "$long" ] || fail "summary wider than 80 columns: $long"
[ -s "$work/logfile.kob" ] || fail "no record file at the default path"
"$log" check "$work/logfile.kob" >/dev/null || fail "kobu-log check of the default record file"
"$log" plot "$work/logfile.kob" --chan 0x1000 --proc 1 --type i16 --out "$work/p1.svg"
grep -q 'class="envelope"' "$work/p1.svg" || fail "kobu-log plot drew nothing"

# A short variant: other processors, sizes, rates and record path.
"$demo" --proc kelvo:little --proc mavra:little:mailbox --proc ploen:big --channels 2 --outputs 2 \
    --size 4-64 --rate 0 --write-size 12 --read-size 40 --duration 0.2 --record "$work/short.kob" --quiet \
    >"$work/short.txt" 2>&1 || { cat "$work/short.txt"; fail "short variant exit code"; }
grep -q "every message and every byte verified" "$work/short.txt" || fail "short variant summary"
# Labels give the byte order the server keeps: a Kelvo is big-endian whatever was asked.
grep -q "processor 1: Kelvo big" "$work/short.txt" || fail "kelvo label: $(grep processor "$work/short.txt")"
grep -q "processor 2: Mavra little mailbox" "$work/short.txt" || fail "mavra label"
grep -q "processor 3: Ploen big" "$work/short.txt" || fail "ploen label"
"$log" check "$work/short.kob" >/dev/null || fail "kobu-log check of the short record file"
"$log" plot "$work/short.kob" --chan 0x800 --proc 1 --type i16 --out "$work/p2.svg"
grep -q 'class="envelope"' "$work/p2.svg" || fail "kobu-log plot of the short record file"

# Memory mode alone leaves no record file; bad options are refused with 2.
(cd "$work" && rm -f logfile.kob && "$demo" --mode memory --duration 0.1 --quiet >/dev/null) || fail "memory mode"
[ ! -e "$work/logfile.kob" ] || fail "memory mode wrote a record file"
set +e
"$demo" --proc kelvo:mailbox >/dev/null 2>&1; [ $? = 2 ] || fail "mailbox on kelvo accepted"
"$demo" --size 5 >/dev/null 2>&1; [ $? = 2 ] || fail "size 5 accepted"
"$demo" --channels 0 >/dev/null 2>&1; [ $? = 2 ] || fail "--channels 0 accepted"
# The default session needs 6 x 4 consecutive ports: 65512 is the last start.
"$demo" --serve 65513 >/dev/null 2>"$work/err.txt"; [ $? = 2 ] || fail "--serve past 65535 accepted"
grep -q "past 65535" "$work/err.txt" || fail "--serve range message: $(cat "$work/err.txt")"
"$demo" --serve 65534 --proc zorin --channels 1 --outputs 2 >/dev/null 2>&1; [ $? = 2 ] || fail "--serve 65534 for 3 ports"
# A record path that cannot be written fails before the first phase, and the
# library's reason, drained from the error queue before KOBU_Quit, is shown.
"$demo" --record "$work/no-such-dir/x.kob" --quiet >"$work/bad.txt" 2>&1; rc=$?
[ $rc = 1 ] || fail "unwritable record path: exit code $rc"
grep -q "Invalid Logfile path!" "$work/bad.txt" || fail "no reason for the failed enable: $(cat "$work/bad.txt")"
if grep -q "memory" "$work/bad.txt"; then fail "the memory phase ran before the record path was tried"; fi
set -e

# Ctrl-C (SIGINT) ends a long recording: exit code 130, the summary so far,
# and a record file that kobu-log accepts whole.
"$demo" --mode file --duration 600 --record "$work/int.kob" --quiet >"$work/int.txt" 2>&1 &
pid=$!
for _ in $(seq 400); do  # safety net: 20 s for the recording to start
    [ "$(stat -c %s "$work/int.kob" 2>/dev/null || echo 0)" -gt 8192 ] && break
    sleep 0.05
done
kill -INT "$pid"
set +e; wait "$pid"; rc=$?; set -e
pid=
[ $rc = 130 ] || { cat "$work/int.txt"; fail "interrupted session: exit code $rc"; }
grep -q "interrupted" "$work/int.txt" || fail "no word of the interruption"
grep -qE "^  zorin1.in0 +to host +- +[1-9][0-9]* " "$work/int.txt" || fail "no summary so far: $(cat "$work/int.txt")"
"$log" check "$work/int.kob" >/dev/null || fail "record file after Ctrl-C: $("$log" check "$work/int.kob" 2>&1)"

# Whole into a file: grep -q leaving early would end the writer with SIGPIPE.
"$demo" --help >"$work/help.txt" || fail "help exit"
grep -q -- "--record PATH" "$work/help.txt" || fail "help"
echo "kobu-demo ok"
