"""kobu-log record-mqtt against a real mosquitto and scripted boards: what it records, drops, counts and refuses,
its end and exit codes, credentials, TLS, and a broker restart.

Usage: record_mqtt_test.py KOBU_LOG   (Debian's /usr/bin/python3, which has python3-paho-mqtt)
Every broker and recorder is ended by its PID, also when a test fails.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from mqtt_board import ScriptedBoard  # noqa: E402
from mqtt_broker import Broker, free_port  # noqa: E402
from kobu import mqtt, record  # noqa: E402

LOG = None


class Recorder:
    """kobu-log record-mqtt URL OUT as a process; waits for its "recording" line (unless it ends first)."""

    def __init__(self, test, url, out, *options, env=None):
        self.proc = subprocess.Popen([LOG, "record-mqtt", url, out, *options], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        test.addCleanup(self._end)
        self.first = self.proc.stderr.readline()
        self.err = ""

    def _end(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.communicate()

    def finish(self, sig=None, timeout=30):
        """Ends it with sig (or waits for it to end by itself): (exit code, standard error)."""
        if sig is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            _, rest = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            _, rest = self.proc.communicate()
            raise AssertionError(f"record-mqtt did not end: {self.first}{rest}")
        self.err = self.first + rest
        return self.proc.returncode, self.err


def seq_one():
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = ("seq", "1")
    return props


def run_log(*args):
    return subprocess.run([LOG, *args], capture_output=True, text=True, timeout=60)


class Work(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kobu-record-mqtt-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = os.path.join(self.dir, "lab.kob")

    def broker(self, **kw):
        b = Broker(**kw)
        self.addCleanup(b.close)
        return b

    def board(self, *args, **kw):
        b = ScriptedBoard(*args, **kw)
        self.addCleanup(b.close)
        return b

    def recorded(self):
        """{(ProcID, channel address): [payloads]} of the record file, which kobu-log check must pass."""
        check = run_log("check", self.out)
        self.assertEqual(check.returncode, 0, check.stderr)
        got = {}
        for m in record.read_messages(self.out):
            got.setdefault((m.proc_id, m.channel), []).append(m.payload)
        return got


class Recording(Work):
    def test_every_board_in_order_duplicates_dropped_gap_and_bad_frame_named(self):
        broker = self.broker()
        url = broker.url("lab/bench3")
        rec = Recorder(self, url, self.out, "--count", "11")
        self.assertIn("recording lab/bench3/# from 127.0.0.1", rec.first)
        b1 = self.board(url, "b1", 1, [("counter", 0x1000, "framed"), ("log", 0x1010, "raw"), ("echo-in", 0x2000, "down")])
        b2 = self.board(url, "b2", 1, [("counter", 0x1000, "framed")])
        b1p2 = self.board(url, "b1", 2, [("sine", 0x1000, "framed")])
        big = bytes(range(256)) * 255 + bytes(range(247))  # 65527 bytes, the most a record holds
        b1.publish("counter", b"c1")
        b2.publish("counter", b"")
        b1.publish("log", b"hello")
        b1.publish("counter", b"c2")
        b1.publish("counter", b"c2 again", seq=2)          # a duplicate: dropped
        b1p2.publish("sine", b"s1")
        b2.publish("counter", b"", seq=2, raw_bytes=b2.frame("counter", b"abcd", 2)[:-1])  # count 1 above the rest
        b2.publish("counter", big)
        b1.publish("counter", b"c3")
        b1.publish("counter", b"c6", seq=6)                # 4 and 5 never came: a gap
        b1.publish("log", b"world")
        b1p2.publish("sine", b"s2")
        b2.publish("counter", b"last")
        code, err = rec.finish()
        self.assertEqual(code, 4, err)  # a gap outranks the refusal
        self.assertIn("refused a message on lab/bench3/b2/1/counter: framed header count 12 does not match the 11 bytes",
                      err)
        self.assertIn("11 messages of 5 channels of 3 processors recorded", err)
        self.assertIn("1 duplicates dropped; 2 messages missing in 1 gaps (first: seq 4 to 5 of b1/1/counter); 1 refused",
                      err)
        self.assertEqual(self.recorded(), {
            (1, 0x1000): [b"c1", b"c2", b"c3", b"c6"],
            (1, 0x1010): [b"hello", b"world"],
            (2, 0x1000): [b"", big, b"last"],
            (3, 0x1000): [b"s1", b"s2"],
        })
        boards = mqtt.read_boards(self.out + ".boards")
        self.assertEqual({k: (v.board, v.processor, v.channels) for k, v in boards.items()}, {
            1: ("b1", 1, [("counter", 0x1000, "up"), ("log", 0x1010, "up"), ("echo-in", 0x2000, "down")]),
            2: ("b2", 1, [("counter", 0x1000, "up")]),
            3: ("b1", 2, [("sine", 0x1000, "up")]),
        })
        info = run_log("info", self.out)
        self.assertIn("ProcID 3     channel 0x00001000          2 messages", info.stdout)

    def test_joined_and_restarted_sessions_end_by_count_with_exit_0(self):
        broker = self.broker()
        url = broker.url("lab")
        early = self.board(url, "early", 7, [("", 0x4000, "raw")])   # no name: the address is the topic level
        for n in range(3):
            early.publish("", b"before %d" % n)              # before the recorder came: not gaps
        rec = Recorder(self, url, self.out, "--count", "5")
        for n in range(3):
            early.publish("", b"after %d" % n)
        early.restart_session()                              # seq from 1 again: not duplicates
        early.publish("", b"new 1")
        early.publish("", b"new 2")
        code, err = rec.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("5 messages of 1 channels of 1 processors recorded", err)
        self.assertIn("0 duplicates dropped; 0 messages missing in 0 gaps; 0 refused", err)
        self.assertEqual(self.recorded(), {(1, 0x4000): [b"after 0", b"after 1", b"after 2", b"new 1", b"new 2"]})
        boards = mqtt.read_boards(self.out + ".boards")
        self.assertEqual(boards[1].channels, [("", 0x4000, "up")])
        self.assertEqual((boards[1].board, boards[1].processor), ("early", 7))

    def test_refusals_alone_exit_5_and_sigterm_leaves_a_sound_file(self):
        broker = self.broker()
        url = broker.url("lab")
        rec = Recorder(self, url, self.out)
        b = self.board(url, "b1", 1, [("counter", 0x1000, "framed"), ("log", 0x1010, "raw")])
        b.publish_info("counter", b'{"board":"b1","processor":1}')            # bad info: refused, old one kept
        b.wait_published(b.c.publish("lab/b1/1/nothing", b"x", qos=1))       # no info names it
        b.wait_published(b.c.publish("lab/b9/1/counter/info", b.info_json("counter"), qos=1, retain=True))  # other board
        b.publish("log", b"no seq", seq_property=False)
        b.publish("counter", b"good")
        b.pump(lambda: os.path.getsize(self.out) > 4)  # written while it runs, whole messages
        self.assertEqual(self.recorded(), {(1, 0x1000): [b"good"]})
        code, err = rec.finish(signal.SIGTERM)
        self.assertEqual(code, 5, err)
        for problem in ("lab/b1/1/counter/info: bad info: no channel", "lab/b1/1/nothing: no info names this channel",
                        "lab/b9/1/counter/info: info of b9/1/counter names another channel",
                        "lab/b1/1/log: raw message without a seq property"):
            self.assertIn("refused a message on " + problem, err)
        self.assertIn("1 messages of 2 channels of 1 processors recorded", err)
        self.assertIn("4 refused", err)

    def test_the_processor_past_65535_is_refused_with_one_line(self):
        broker = self.broker()
        url = broker.url("lab")
        b = self.board(url, "b0", 1, [("c", 0x1000, "raw")])  # ProcID 1
        info = ('{"board":"b%d","processor":%d,"channel":"c","address":"0x00001000","direction":"up",'
                '"format":"raw","session":"00000000000000aa"}')
        for n in range(1, 65536):  # 65535 more (board, processor) pairs: the last one is one too many
            board, proc = n // 1000 + 1, n % 1000
            b.c.publish(f"lab/b{board}/{proc}/c/info", (info % (board, proc)).encode(), qos=0, retain=True)
            if n % 1000 == 0:
                b.c.loop(0)
        b.wait_published(b.c.publish("lab/b0/1/c/info", b.info_json("c"), qos=1, retain=True))
        rec = Recorder(self, url, self.out, "--count", "1")
        # The broker hands the retained infos over in an order of its own: whichever pair comes last is refused.
        limit = rec.proc.stderr.readline()
        m = re.search(r"more than 65535 processors: board b(\d+) processor (\d+) and any further ones", limit)
        self.assertTrue(m, limit)
        past = (int(m[1]), int(m[2]))
        for _ in range(2):
            b.wait_published(b.c.publish("lab/b%d/%d/c" % past, b"past", qos=1, properties=seq_one()))
        b.publish("c", b"first")
        code, err = rec.finish(timeout=120)
        self.assertEqual(code, 5, err[-2000:])
        self.assertNotIn("more than 65535", err)  # said once, above
        self.assertNotIn("refused a message", err)
        self.assertIn("1 messages of 65535 channels of 65535 processors recorded", err)
        self.assertIn("3 refused", err)  # the info and both messages of the processor past the limit
        boards = mqtt.read_boards(self.out + ".boards")
        pairs = {(int(v.board[1:]), v.processor) for v in boards.values()}
        self.assertEqual(sorted(boards), list(range(1, 65536)))
        self.assertEqual(len(pairs), 65535)
        self.assertNotIn(past, pairs)
        b0 = [k for k, v in boards.items() if v.board == "b0"]
        self.assertEqual(self.recorded(), {(b0[0], 0x1000): [b"first"]})

    def test_a_broker_restart_loses_nothing(self):
        broker = self.broker(persistence=True)
        url = broker.url("lab")
        rec = Recorder(self, url, self.out, "--count", "40")
        b = self.board(url, "b1", 1, [("counter", 0x1000, "framed")])
        for n in range(20):
            b.publish("counter", b"%04d" % n)
        broker.restart()
        # The board is back before the recorder (which waits 0.1 s at least): what it sends now waits in the
        # recorder's session, which the broker kept across its restart.
        b.reconnect()
        for n in range(20, 40):
            b.publish("counter", b"%04d" % n)
        code, err = rec.finish(timeout=60)
        self.assertEqual(code, 0, err)
        self.assertIn("lost the broker", err)
        self.assertEqual(self.recorded(), {(1, 0x1000): [b"%04d" % n for n in range(40)]})


class Refusals(Work):
    def test_usage_and_unreachable_broker(self):
        loose = os.path.join(self.dir, "loose")
        with open(loose, "w") as f:
            f.write("u:p\n")
        os.chmod(loose, 0o644)
        port = free_port()
        cases = [
            ([], 2, "a URL and an output file are needed"),
            (["http://127.0.0.1/lab", self.out], 2, "URL http://127.0.0.1/lab is neither"),
            (["mqtt://127.0.0.1/la+b", self.out], 2, "must not hold '+'"),
            ([f"mqtt://127.0.0.1:{port}/lab", self.out, "--count", "0"], 2, "bad --count 0"),
            ([f"mqtt://127.0.0.1:{port}/lab", self.out, "--duration", "-1"], 2, "bad --duration -1"),
            ([f"mqtt://127.0.0.1:{port}/lab", self.out, "--mqtt-auth", loose], 2, f"--mqtt-auth {loose} may be read by others"),
            ([f"mqtt://127.0.0.1:{port}/lab", os.path.join(self.dir, "no", "such.kob")], 1, "cannot write"),
            ([f"mqtt://127.0.0.1:{port}/lab", self.out], 6, f"cannot reach the broker at 127.0.0.1:{port}"),
        ]
        for args, code, text in cases:
            r = subprocess.run([LOG, "record-mqtt", *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        usage = run_log("--help")
        self.assertIn("kobu-log record-mqtt URL OUT.kob", usage.stdout)
        self.assertIn("4 messages were lost (a gap)", usage.stdout)

    def test_credentials_from_a_file_or_the_environment(self):
        passwords = os.path.join(self.dir, "passwords")
        subprocess.run(["/usr/bin/mosquitto_passwd", "-b", "-c", passwords, "lab-user", "s3cret:x"], check=True,
                       capture_output=True)
        broker = self.broker(config=["allow_anonymous false", f"password_file {passwords}"])
        url = broker.url("lab")
        good = os.path.join(self.dir, "good")
        bad = os.path.join(self.dir, "bad")
        for path, line in ((good, "lab-user:s3cret:x\n"), (bad, "lab-user:wrong\n")):
            with open(path, "w") as f:
                f.write(line)
            os.chmod(path, 0o600)
        rec = Recorder(self, url, self.out, "--mqtt-auth", bad)
        code, err = rec.finish()
        self.assertEqual(code, 6, err)
        self.assertIn("refused", err)
        self.assertNotIn("wrong", err)
        rec = Recorder(self, url, self.out, "--mqtt-auth", good)
        self.assertIn("recording lab/#", rec.first)
        self.assertEqual(rec.finish(signal.SIGINT)[0], 0, rec.err)
        rec = Recorder(self, url, self.out, env={"KOBU_MQTT_USER": "lab-user", "KOBU_MQTT_PASSWORD": "s3cret:x"})
        self.assertIn("recording lab/#", rec.first)
        self.assertEqual(rec.finish(signal.SIGTERM)[0], 0, rec.err)

    def test_tls_with_the_named_ca_and_not_without_it(self):
        ca_key, ca, key, csr, cert, ext = (os.path.join(self.dir, n) for n in
                                           ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "san.ext"))
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        for args in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
                      "-subj", "/CN=kobu test CA"],
                     ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                     ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                      "-days", "2", "-extfile", ext]):
            subprocess.run(["openssl", *args], check=True, capture_output=True)
        port = free_port()
        broker = self.broker(config=[f"listener {port} 127.0.0.1", f"cafile {ca}", f"certfile {cert}",
                                     f"keyfile {key}", "allow_anonymous true"])
        url = f"mqtts://127.0.0.1:{port}/lab"
        rec = Recorder(self, url, self.out, "--mqtt-ca", ca, "--count", "1")
        self.assertIn(f"recording lab/# from 127.0.0.1:{port}", rec.first)
        b = self.board(broker.url("lab"), "b1", 1, [("counter", 0x1000, "framed")])  # publishes on the plain port
        b.publish("counter", b"over TLS")
        self.assertEqual(rec.finish()[0], 0, rec.err)
        self.assertEqual(self.recorded(), {(1, 0x1000): [b"over TLS"]})
        rec = Recorder(self, url, self.out)  # the system's CAs do not know this one
        code, err = rec.finish()
        self.assertEqual(code, 6, err)


if __name__ == "__main__":
    LOG = sys.argv.pop(1)
    unittest.main(verbosity=2)
