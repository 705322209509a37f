"""A lab of 20 boards on one broker: 20 kobu-demo --publish sessions, an archive (kobu-log record-mqtt) and a Python
reader (kobu.mqtt) following all of them, data sent to one board's target, one board killed, the broker restarted.

Usage: lab_test.py KOBU_DEMO KOBU_LOG   (Debian's /usr/bin/python3, which has python3-paho-mqtt)

What must hold:
- every message each board's bridge had acknowledged reaches both followers once, in order, byte-exact: per channel
  the count and the CRC-32 of the payloads equal what kobu-demo reports (it checks its own reading against its
  generators), and the archive holds exactly what the Python reader got;
- the bytes sent to board03's output channel reach its target (kobu-demo reports their count and CRC-32);
- the board killed with SIGKILL is marked gone by its last will while the others go on, and what it had sent
  arrived without a gap;
- the broker's restart (same port, same persistence) costs nothing: no gap, duplicates dropped by seq.
Every process is ended by its PID in a finally.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from mqtt_broker import Broker  # noqa: E402
from kobu import mqtt, record  # noqa: E402

DEMO = LOG = None
BOARDS = 20
KILLED = "board07"
SENT_TO = "board03"
CHANNELS = ("zorin1.in0", "zorin1.in1")
OUTPUT = "zorin1.out0"
# Modest rates for 2 cores; payloads large enough that each demo's store fills and its flow pauses.
DEMO_OPTIONS = ["--proc", "zorin", "--channels", "2", "--outputs", "1", "--rate", "50", "--size", "256-512",
                "--duration", "15", "--mode", "memory", "--quiet"]
PUBLISHED = re.compile(r"published (\S+): (\d+) messages, (\d+) acknowledged; streamed (\d+) messages, crc32 ([0-9a-f]{8})$")
TO_TARGET = re.compile(r"published (\S+): (\d+) messages from the broker, (\d+) bytes reached the target, crc32 ([0-9a-f]{8})$")


class Lab(unittest.TestCase):
    def test_twenty_boards_one_killed_broker_restarted(self):
        work = tempfile.mkdtemp(prefix="kobu-lab-")
        procs = []  # every process started here, ended by its PID in the finally
        broker = None
        sub = None
        try:
            broker = Broker(persistence=True, config=["log_type subscribe"])
            url = broker.url("lab")
            archive = os.path.join(work, "lab.kob")
            recorder = subprocess.Popen([LOG, "record-mqtt", url, archive], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            procs.append(recorder)
            first = recorder.stderr.readline()
            self.assertIn("recording lab/#", first)
            sub = mqtt.Subscriber(url)

            got = {}  # (board, channel) -> [LabMessage], as the Python reader took them

            def take(seconds):
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    m = sub.get(0.02)
                    if m is not None:
                        got.setdefault((m.board, m.channel), []).append(m)

            demos = {}
            for n in range(1, BOARDS + 1):
                board = "board%02d" % n
                demos[board] = subprocess.Popen(
                    [DEMO, "--publish", url, "--board", board, "--mqtt-framed",
                     "--record", os.path.join(work, board + ".kob"), *DEMO_OPTIONS],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=work)
                procs.append(demos[board])

            # Data for board03's target, once its bridge has subscribed to the to-target topic.
            to_target = f"lab/{SENT_TO}/1/{OUTPUT}/to-target"
            deadline = time.monotonic() + 60
            while f"kobu-{SENT_TO} 1 {to_target}" not in broker.log():
                self.assertLess(time.monotonic(), deadline, "board03's bridge never subscribed")
                take(0.2)
            data = bytes((i * 7 + 3) & 0xFF for i in range(3000))
            sub.send(SENT_TO, 1, OUTPUT, data)

            # Every board streams; then one is killed and the others must go on.
            deadline = time.monotonic() + 60
            while not all((f"board{n:02d}", c) in got for n in range(1, BOARDS + 1) for c in CHANNELS):
                self.assertLess(time.monotonic(), deadline, f"boards silent: {sorted(got)}")
                take(0.2)
            os.kill(demos[KILLED].pid, signal.SIGKILL)
            demos[KILLED].communicate()
            deadline = time.monotonic() + 30
            while sub.status.get(KILLED) != "gone":
                self.assertLess(time.monotonic(), deadline, f"no last will: {sub.status.get(KILLED)}")
                take(0.1)
            at_kill = {key: len(ms) for key, ms in got.items()}
            take(1.0)

            # The broker goes and comes back on its port with its persistence, mid-run.
            broker.restart()

            summaries = {}
            for board, p in demos.items():
                if board == KILLED:
                    continue
                while p.poll() is None:
                    take(0.2)
                out, err = p.communicate()
                self.assertEqual(p.returncode, 0, f"{board}:\n{out[-3000:]}\n{err[-2000:]}")
                summaries[board] = out

            # Everything each bridge had acknowledged, per channel: count and CRC-32 as kobu-demo reports them.
            expected = {}
            to_target_seen = False
            for board, out in summaries.items():
                for line in out.splitlines():
                    m = PUBLISHED.match(line)
                    if m:
                        self.assertEqual(m[2], m[3], line)
                        self.assertEqual(m[2], m[4], line)
                        expected[(board, m[1])] = (int(m[2]), int(m[5], 16))
                    m = TO_TARGET.match(line)
                    if m and board == SENT_TO:
                        self.assertEqual((int(m[3]), int(m[4], 16)), (len(data), zlib.crc32(data)), line)
                        to_target_seen = True
                self.assertEqual(sorted(c for b, c in expected if b == board), list(CHANNELS), out[-2000:])
            self.assertTrue(to_target_seen, summaries[SENT_TO][-2000:])

            def complete():
                return all(len(got.get(key, [])) >= n for key, (n, _) in expected.items())
            deadline = time.monotonic() + 120
            while not complete():
                self.assertLess(time.monotonic(), deadline, "the Python reader fell short")
                take(0.2)
            take(0.5)  # nothing more may come

            for key, (count, crc) in expected.items():
                ms = got[key]
                self.assertEqual([m.seq for m in ms], list(range(1, count + 1)), key)
                self.assertEqual(zlib.crc32(b"".join(m.payload for m in ms)), crc, key)
                self.assertGreater(count, at_kill[key], f"{key} stopped with the killed board")
            killed = {key: ms for key, ms in got.items() if key[0] == KILLED}
            self.assertEqual(sorted(c for _, c in killed), list(CHANNELS))
            for key, ms in killed.items():
                self.assertEqual([m.seq for m in ms], list(range(1, len(ms) + 1)), key)
            self.assertEqual((sub.gaps, sub.missing, sub.refused), (0, 0, []))
            self.assertEqual(sub.status[KILLED], "gone")

            # The archive: once it holds every message the Python reader got, it must hold exactly those.
            want_bytes = 4 + sum(8 + len(m.payload) for ms in got.values() for m in ms)
            deadline = time.monotonic() + 120
            while os.path.getsize(archive) < want_bytes:
                self.assertLess(time.monotonic(), deadline, "the archive fell short")
                take(0.2)
            os.kill(recorder.pid, signal.SIGTERM)
            _, err = recorder.communicate(timeout=30)
            err = first + err
            self.assertEqual(recorder.returncode, 0, err)
            self.assertIn("lost the broker", err)
            self.assertIn("0 messages missing in 0 gaps; 0 refused", err)
            check = subprocess.run([LOG, "check", archive], capture_output=True, text=True, timeout=120)
            self.assertEqual(check.returncode, 0, check.stderr)
            boards = mqtt.read_boards(archive + ".boards")
            self.assertEqual(sorted(b.board for b in boards.values()), ["board%02d" % n for n in range(1, BOARDS + 1)])
            names = {}
            for b in boards.values():
                self.assertEqual(b.processor, 1)
                self.assertEqual(sorted(c[0] for c in b.channels), sorted(CHANNELS + (OUTPUT,)))
                for name, address, direction in b.channels:
                    names[(b.proc_id, address)] = (b.board, name)
            archived = {}
            for m in record.read_messages(archive):
                archived.setdefault(names[(m.proc_id, m.channel)], []).append(m.payload)
            self.assertEqual(set(archived), set(got))
            for key, ms in got.items():
                self.assertEqual(archived[key], [m.payload for m in ms], key)
        finally:
            if sub is not None:
                sub.close()
            for p in procs:
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGKILL)
                p.communicate()
            if broker is not None:
                broker.close()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    DEMO, LOG = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
