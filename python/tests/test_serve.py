import os
import socket
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from kobu import serve  # noqa: E402


def record(proc, chan, payload):
    return struct.pack("<HHI", 8 + len(payload), proc, chan) + payload


class CannedServer:
    """A one-connection server on a free loopback port that sends fixed bytes and closes."""

    def __init__(self, data: bytes):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(data,), daemon=True)
        self.thread.start()

    def _serve(self, data):
        conn, _ = self.listener.accept()
        with conn:
            # In small pieces, so that records arrive split.
            for i in range(0, len(data), 3):
                conn.sendall(data[i:i + 3])
        self.listener.close()


class FramedReaderTest(unittest.TestCase):
    def test_messages_with_index_offset_and_fields(self):
        data = record(1, 0x100, b"abcd") + record(2, 0x200, b"") + record(1, 0x100, struct.pack("<h", -2))
        with serve.connect(CannedServer(data).port, framed=True, timeout=5) as ch:
            got = list(ch)
        self.assertEqual([(m.index, m.offset, m.proc_id, m.channel, m.payload) for m in got],
                         [(0, 0, 1, 0x100, b"abcd"), (1, 12, 2, 0x200, b""), (2, 20, 1, 0x100, b"\xfe\xff")])
        self.assertEqual(got[2].samples("i16"), [-2])

    def test_truncated_and_corrupt_streams_name_the_offset(self):
        cases = [
            ("cut inside the payload", record(1, 1, b"xy") + record(1, 1, b"abcdef")[:11],
             serve.TruncatedStreamError, 10),
            ("cut inside the header", record(1, 1, b"xy") + b"\x10\x00\x01", serve.TruncatedStreamError, 10),
            ("count below the header", record(1, 1, b"") + struct.pack("<HHI", 7, 1, 1),
             serve.CorruptStreamError, 8),
        ]
        for name, data, error, offset in cases:
            with self.subTest(name):
                with serve.connect(CannedServer(data).port, framed=True, timeout=5) as ch:
                    self.assertIsNotNone(ch.read_message())
                    with self.assertRaises(error) as caught:
                        ch.read_message()
                self.assertEqual(caught.exception.offset, offset)
                self.assertIn(f"offset {offset}", str(caught.exception))

    def test_raw_reads_exactly_or_says_how_much_came(self):
        with serve.connect(CannedServer(b"0123456789").port, timeout=5) as ch:
            self.assertEqual(ch.read_exactly(4), b"0123")
            with self.assertRaisesRegex(serve.ServeError, "after 6 of 7 bytes"):
                ch.read_exactly(7)


FIXTURE = os.environ.get("KOBU_SERVE_FIXTURE")


@unittest.skipUnless(FIXTURE, "KOBU_SERVE_FIXTURE names the served-session program (set by ctest)")
class ServedSessionTest(unittest.TestCase):
    """Against a real served session: the library, the channel server and a simulated target."""

    def setUp(self):
        self.proc = subprocess.Popen([FIXTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.ports = {}
        for _ in range(3):
            name, port = self.proc.stdout.readline().split()
            self.ports[name] = int(port)
        self.assertEqual(self.proc.stdout.readline().strip(), "ready")

    def tearDown(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(timeout=10), 0)
        self.proc.stdout.close()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        answer = self.proc.stdout.readline().strip()
        self.assertFalse(answer.startswith("error"), f"{line!r}: {answer}")
        return answer

    def test_two_raw_clients_get_every_byte(self):
        payloads = [bytes(range(i, i + 200)) for i in range(20)] + [os.urandom(1000)]
        expected = b"".join(payloads)
        with serve.connect(self.ports["raw"], timeout=5) as a, serve.connect(self.ports["raw"], timeout=5) as b:
            self.command("clients raw 2")
            for p in payloads:
                self.command(f"send 0x100 {p.hex()}")
            self.command("send 0x180 " + b"other channel".hex())
            self.assertEqual(a.read_exactly(len(expected)), expected)
            self.assertEqual(b.read_exactly(len(expected)), expected)

    def test_framed_client_gets_messages_with_processor_and_channel(self):
        sent = [(0x100, b"first"), (0x180, b""), (0x100, struct.pack("<3i", 1, -2, 3))]
        with serve.connect(self.ports["framed"], framed=True, timeout=5) as ch:
            self.command("clients framed 1")
            for chan, payload in sent:
                self.command(f"send {chan:#x} {payload.hex()}")
            got = [ch.read_message() for _ in sent]
        self.assertEqual([(m.channel, m.payload) for m in got], sent)
        self.assertEqual({m.proc_id for m in got}, {1})
        self.assertEqual(got[2].samples("i32"), [1, -2, 3])

    def test_bytes_sent_to_the_output_port_reach_the_target(self):
        data = os.urandom(5000)
        serve.send(self.ports["output"], data[:1200], timeout=5)
        with serve.open_output(self.ports["output"], timeout=5) as out:
            out.send(data[1200:])
        answer = self.command(f"collect {len(data)}")
        self.assertEqual(bytes.fromhex(answer.split()[1]), data)


if __name__ == "__main__":
    unittest.main()
