"""kobu-demo --serve driven by real TCP clients on loopback, and kobu.record
against kobu-log on the demo's record file."""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from kobu import record, serve  # noqa: E402

DEMO = os.environ.get("KOBU_DEMO")
LOG = os.environ.get("KOBU_LOG")
SERVED = re.compile(r"served (\S+): (\d+) bytes (?:in (\d+) messages to clients|from clients reached the target), "
                    r"crc32 ([0-9a-f]{8})$")


class DemoRun:
    """kobu-demo --serve 0 --serve-wait N: the ports it prints, and its summary once it ends."""

    def __init__(self, test, *options, wait):
        self.tmp = tempfile.TemporaryDirectory()
        test.addCleanup(self.tmp.cleanup)
        self.record = os.path.join(self.tmp.name, "run.kob")
        command = [DEMO, "--serve", "0", "--serve-wait", str(wait), "--quiet", "--record", self.record, *options]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self._stop)
        self.ports = {}
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"kobu-demo ended before serving: {self.proc.stderr.read()}")
            if line.startswith("waiting for"):
                break
            m = re.fullmatch(r"serving (\S+) on 127\.0\.0\.1:(\d+)", line.strip())
            if not m:
                raise AssertionError(f"unexpected line before the session: {line!r}")
            self.ports[m[1]] = int(m[2])

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()

    def finish(self, test):
        """Waits for the end; the run must verify everything. Returns {channel: (bytes, messages, crc)}."""
        self.out, self.err = self.proc.communicate(timeout=90)
        test.assertEqual(self.proc.returncode, 0, self.out[-3000:] + self.err[-3000:])
        test.assertIn("every message and every byte verified", self.out)
        summary = {}
        for line in self.out.splitlines():
            m = SERVED.match(line)
            if m:
                summary[m[1]] = (int(m[2]), int(m[3] or 0), int(m[4], 16))
        return summary


class Reader(threading.Thread):
    """Reads a port to its end on a thread of its own."""

    def __init__(self, port, framed=False):
        super().__init__(daemon=True)
        self.channel = serve.connect(port, framed=framed, timeout=60)
        self.framed = framed
        self.data = bytearray()
        self.messages = []
        self.start()

    def run(self):
        with self.channel:
            if self.framed:
                self.messages = list(self.channel)
            else:
                for chunk in self.channel:
                    self.data += chunk

    def result(self):
        self.join(60)
        return self


def reset(sock):
    """Closes with a TCP reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@unittest.skipUnless(DEMO, "KOBU_DEMO names kobu-demo (set by ctest)")
class DemoServeTest(unittest.TestCase):
    ONE = ("--proc", "zorin", "--channels", "2", "--outputs", "1")

    def assert_got_all(self, data, summary):
        size, _, crc = summary
        self.assertGreater(size, 0)
        self.assertEqual(len(data), size)
        self.assertEqual(zlib.crc32(data), crc)

    def test_every_byte_of_an_input_channel_reaches_two_clients(self):
        run = DemoRun(self, *self.ONE, "--mode", "both", "--duration", "0.5", wait=2)
        a, b = Reader(run.ports["zorin1.in0"]), Reader(run.ports["zorin1.in0"])
        summary = run.finish(self)
        self.assert_got_all(a.result().data, summary["zorin1.in0"])
        self.assert_got_all(b.result().data, summary["zorin1.in0"])

    def test_framed_clients_get_the_recorded_messages(self):
        run = DemoRun(self, *self.ONE, "--proc", "kelvo", "--mode", "file", "--duration", "0.5", "--serve-framed",
                      wait=2)
        names = {"zorin1.in1": (1, 0x1010), "kelvo2.in0": (2, 0x800)}
        readers = {name: Reader(run.ports[name], framed=True) for name in names}
        summary = run.finish(self)
        for name, (proc, chan) in names.items():
            with self.subTest(name):
                got = [(m.proc_id, m.channel, m.payload) for m in readers[name].result().messages]
                recorded = [(m.proc_id, m.channel, m.payload)
                            for m in record.read_messages(run.record, channel=chan, proc_id=proc)]
                self.assertEqual(len(got), summary[name][1])
                self.assertGreater(len(got), 0)
                self.assertEqual(got, recorded)

    def test_bytes_sent_to_output_ports_reach_the_targets(self):
        # A big-endian target too: the count and CRC are of the bytes in the order sent.
        run = DemoRun(self, *self.ONE, "--proc", "tuvik", "--mode", "memory", "--duration", "0.5", wait=2)
        sent = {"zorin1.out0": os.urandom(5001), "tuvik2.out0": os.urandom(3000)}
        outputs = {name: serve.open_output(run.ports[name], timeout=30) for name in sent}
        for name, data in sent.items():
            with outputs[name] as out:
                out.send(data[:1000])
                out.send(data[1000:])
        summary = run.finish(self)
        for name, data in sent.items():
            with self.subTest(name):
                self.assertEqual(summary[name][0], len(data))
                self.assertEqual(summary[name][2], zlib.crc32(data))

    def test_stalled_client_is_disconnected_while_the_other_gets_everything(self):
        run = DemoRun(self, "--proc", "zorin", "--channels", "1", "--outputs", "0", "--rate", "0", "--mode", "memory",
                      "--duration", "2", "--serve-queue", "65536", wait=2)
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", run.ports["zorin1.in0"]))
        self.addCleanup(stalled.close)
        reader = Reader(run.ports["zorin1.in0"])
        summary = run.finish(self)
        self.assert_got_all(reader.result().data, summary["zorin1.in0"])
        name = "127.0.0.1:%d" % stalled.getsockname()[1]
        self.assertRegex(run.err, rf"disconnecting client {re.escape(name)} of zorin1\.in0 .*queue is full")
        self.assertEqual(run.err.count("disconnecting client"), 1)

    def test_bad_clients_leave_the_host_running_and_cost_the_others_nothing(self):
        run = DemoRun(self, *self.ONE, "--mode", "memory", "--duration", "1", wait=2)
        port_in, port_out = run.ports["zorin1.in0"], run.ports["zorin1.out0"]
        good = Reader(port_in)
        flood = socket.create_connection(("127.0.0.1", port_out))
        # Once the session runs: connect and leave, garbage to an input port,
        # a reset while the server sends, and more than the output channel
        # takes, ended by a reset while it is still being written.
        socket.create_connection(("127.0.0.1", port_in)).close()
        socket.create_connection(("127.0.0.1", port_out)).close()
        with socket.create_connection(("127.0.0.1", port_in)) as garbage:
            garbage.sendall(os.urandom(100000))
        mid = socket.create_connection(("127.0.0.1", port_in))
        mid.recv(1000)
        reset(mid)
        data = os.urandom(4 << 20)
        flood.settimeout(0.5)
        sent = 0
        try:
            while sent < len(data):
                sent += flood.send(data[sent:sent + 65536])
        except (TimeoutError, socket.timeout):
            pass
        reset(flood)
        summary = run.finish(self)
        self.assert_got_all(good.result().data, summary["zorin1.in0"])
        arrived, _, crc = summary["zorin1.out0"]
        self.assertGreater(arrived, 0)
        self.assertLessEqual(arrived, sent)
        self.assertEqual(zlib.crc32(data[:arrived]), crc)


def log_offset(*args):
    """kobu-log's exit code and the offset it names on standard error."""
    done = subprocess.run([LOG, *args], capture_output=True, text=True)
    m = re.search(r"offset (\d+)", done.stderr)
    return done.returncode, int(m[1]) if m else None, done.stdout


@unittest.skipUnless(DEMO and LOG, "KOBU_DEMO and KOBU_LOG name kobu-demo and kobu-log (set by ctest)")
class RecordAgainstKobuLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "demo.kob")
        subprocess.run([DEMO, "--mode", "file", "--duration", "0.3", "--quiet", "--record", cls.path], check=True,
                       capture_output=True)
        with open(cls.path, "rb") as f:
            cls.data = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_same_messages_as_kobu_log_list(self):
        rc, _, listing = log_offset("list", self.path)
        self.assertEqual(rc, 0)
        listed = [tuple(int(v, 0) for v in line.split()) for line in listing.splitlines()[1:]]
        ours = [(m.index, m.offset, m.proc_id, m.channel, len(m.payload)) for m in record.read_messages(self.path)]
        self.assertGreater(len(ours), 1000)
        self.assertEqual(ours, listed)

    def test_both_name_the_offset_of_a_corrupt_and_of_a_truncated_file(self):
        messages = list(record.read_messages(self.path))
        bad = messages[len(messages) // 2]
        corrupt = bytearray(self.data)
        corrupt[bad.offset:bad.offset + 2] = struct.pack("<H", 5)
        cases = [("corrupt", bytes(corrupt), record.CorruptRecordError, bad.offset),
                 ("truncated", self.data[:bad.offset + 8 + len(bad.payload) // 2], record.TruncatedRecordError,
                  bad.offset)]
        for name, data, error, offset in cases:
            with self.subTest(name):
                path = self.write(name + ".kob", data)
                with self.assertRaises(error) as caught:
                    list(record.read_messages(path))
                self.assertEqual(caught.exception.offset, offset)
                self.assertIn(f"offset {offset}", str(caught.exception))
                rc, named, _ = log_offset("check", path)
                self.assertEqual((rc, named), (1, offset))
                rc, named, _ = log_offset("list", path)
                self.assertEqual(named, offset)


if __name__ == "__main__":
    unittest.main()
