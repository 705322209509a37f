#!/usr/bin/env bash
# kobu-demo with its defaults and with a short variant of options: a clean
# exit, the summary, and a record file that kobu-log checks and plots.
set -euo pipefail
demo=$1
log=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Defaults: the record file lands at the library's default path, logfile.kob
# in the current directory.
(cd "$work" && "$demo" >out.txt 2>err.txt) || { cat "$work/out.txt" "$work/err.txt"; fail "defaults exit code"; }
grep -q "every message and every byte verified" "$work/out.txt" || fail "defaults summary"
grep -qE "flow control: [1-9][0-9]* pauses? and [1-9][0-9]* resumes?" "$work/out.txt" || fail "no flow pause and resume"
grep -q "zorin1.in0" "$work/out.txt" || fail "summary table"
[ -s "$work/logfile.kob" ] || fail "no record file at the default path"
"$log" check "$work/logfile.kob" >/dev/null || fail "kobu-log check of the default record file"
"$log" plot "$work/logfile.kob" --chan 0x1000 --proc 1 --type i16 --out "$work/p1.svg"
grep -q "polyline" "$work/p1.svg" || fail "kobu-log plot drew nothing"

# A short variant: other processors, sizes, rates and record path.
"$demo" --proc kelvo --proc mavra:little:mailbox --proc ploen:big --channels 2 --outputs 2 \
    --size 4-64 --rate 0 --write-size 12 --read-size 40 --duration 0.2 --record "$work/short.kob" --quiet \
    >"$work/short.txt" 2>&1 || { cat "$work/short.txt"; fail "short variant exit code"; }
grep -q "every message and every byte verified" "$work/short.txt" || fail "short variant summary"
"$log" check "$work/short.kob" >/dev/null || fail "kobu-log check of the short record file"
"$log" plot "$work/short.kob" --chan 0x800 --proc 1 --type i16 --out "$work/p2.svg"
grep -q "polyline" "$work/p2.svg" || fail "kobu-log plot of the short record file"

# Memory mode alone leaves no record file; bad options are refused with 2.
(cd "$work" && rm -f logfile.kob && "$demo" --mode memory --duration 0.1 --quiet >/dev/null) || fail "memory mode"
[ ! -e "$work/logfile.kob" ] || fail "memory mode wrote a record file"
set +e
"$demo" --proc kelvo:mailbox >/dev/null 2>&1; [ $? = 2 ] || fail "mailbox on kelvo accepted"
"$demo" --size 5 >/dev/null 2>&1; [ $? = 2 ] || fail "size 5 accepted"
set -e
"$demo" --help | grep -q -- "--record PATH" || fail "help"
echo "kobu-demo ok"
