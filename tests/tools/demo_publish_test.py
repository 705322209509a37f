"""kobu-demo --publish against a real broker: every message of a channel arrives once, framed, with seqs
1..N and the CRC-32 the demo reports; the retained info and status; bytes published to a to-target topic
reach the target; and the options' failures have their exit codes.

Usage: demo_publish_test.py KOBU_DEMO   (Debian's /usr/bin/python3, which has paho-mqtt)
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_broker import Broker, Subscriber, free_port  # noqa: E402

DEMO = None


class DemoPublish(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.broker = Broker(self.dir)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.broker.stop)

    def test_channels_arrive_whole_and_to_target_bytes_reach_the_target(self):
        sub = Subscriber(self.broker.port, "lab/#")
        self.addCleanup(sub.stop)
        url = "mqtt://127.0.0.1:%d/lab" % self.broker.port
        demo = subprocess.Popen([DEMO, "--publish", url, "--board", "rig", "--proc", "zorin", "--proc", "kelvo",
                                 "--channels", "2", "--duration", "1.5", "--mode", "memory", "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.dir)
        self.addCleanup(lambda: demo.poll() is None and (demo.kill(), demo.wait()))
        topics = {}
        for line in demo.stdout:
            m = re.match(r"(publishing|subscribing) (\S+) (?:on|to) (\S+)", line)
            if m:
                topics[m.group(2)] = m.group(3)
            if len(topics) == 6:
                break
        self.assertEqual(topics["zorin1.in0"], "lab/rig/1/zorin1.in0")
        self.assertEqual(topics["kelvo2.out0"], "lab/rig/2/kelvo2.out0/to-target")
        # The bridge publishes a channel's info after subscribing: once it is here, the broker has the
        # subscription and routes what is sent to the channel.
        info = topics["kelvo2.out0"].rsplit("/", 1)[0] + "/info"
        self.assertTrue(sub.wait_for(lambda: sub.on(info)))
        down = bytes(range(256)) * 3
        sub.publish(topics["kelvo2.out0"], down)
        out, err = demo.communicate(timeout=60)
        self.assertEqual(demo.returncode, 0, out + err)
        self.assertIn("result: every message and every byte verified", out)
        self.assertIn("published kelvo2.out0: 1 messages from the broker, %d bytes reached the target, crc32 %08x"
                      % (len(down), zlib.crc32(down)), out)
        self.assertTrue(sub.wait_for(lambda: [p for t, p, _, _ in sub.on("lab/rig/status")][-1:] == [b"gone"]))
        for name in ("zorin1.in0", "zorin1.in1", "kelvo2.in0", "kelvo2.in1"):
            m = re.search(r"published %s: (\d+) messages, (\d+) acknowledged; streamed (\d+) messages, crc32 (\w+)"
                          % re.escape(name), out)
            self.assertIsNotNone(m, out)
            count, acked, streamed, crc = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)
            self.assertEqual((acked, streamed), (count, count))
            self.assertGreater(count, 100)
            got = sub.on(topics[name])
            self.assertEqual([s for _, _, s, _ in got], list(range(1, count + 1)), name)
            payloads = b""
            proc = int(name[5])
            for seq, (_, p, s, _) in enumerate(got, 1):
                self.assertEqual(struct.unpack_from("<QHH", p), (seq, len(p) - 8, proc))
                payloads += p[16:]
            self.assertEqual("%08x" % zlib.crc32(payloads), crc, name)
            info = [json.loads(p) for t, p, _, _ in sub.messages if t == topics[name] + "/info"]
            self.assertEqual(info[0]["direction"], "up")
            self.assertEqual(info[0]["format"], "framed")
            self.assertEqual(info[0]["channel"], name)
        self.assertEqual([p for _, p, _, _ in sub.on("lab/rig/status")], [b"online", b"gone"])

    def test_failures_have_their_exit_codes(self):
        nobody = "mqtt://127.0.0.1:%d/lab" % free_port()
        cases = [
            (["--publish", nobody], 3, "cannot connect to 127.0.0.1"),
            (["--publish", "mqtt://127.0.0.1:%d/lab/+" % self.broker.port], 2, "not a broker URL"),
            (["--publish", "tcp://127.0.0.1/lab"], 2, "--publish wants"),
            (["--mqtt-qos", "1", "--publish", "mqtt://127.0.0.1/lab", "--mqtt-qos", "3"], 2, "--mqtt-qos is 0, 1 or 2"),
            (["--mqtt-auth", "/nonexistent"], 2, "--mqtt-auth needs --publish"),
            (["--serve", "0", "--publish", "mqtt://127.0.0.1/lab"], 2, "do not go together"),
            (["--publish", "mqtt://127.0.0.1:%d/lab" % self.broker.port, "--mqtt-auth", "/nonexistent"], 2,
             "/nonexistent cannot be read"),
        ]
        for args, code, said in cases:
            r = subprocess.run([DEMO, *args, "--duration", "0.1", "--mode", "memory", "--quiet"], capture_output=True,
                               text=True, timeout=60, cwd=self.dir)
            self.assertEqual(r.returncode, code, (args, r.stdout, r.stderr))
            self.assertIn(said, r.stderr, args)


if __name__ == "__main__":
    DEMO = sys.argv.pop(1)
    unittest.main()
