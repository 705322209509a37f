"""kobu.mqtt: its parsing on its own, then Subscriber and send against a real mosquitto and scripted boards.

The broker tests need paho-mqtt (Debian's python3-paho-mqtt, so /usr/bin/python3) and /usr/sbin/mosquitto; CTest
runs them as python_mqtt with KOBU_MQTT_TESTS=1, which makes a missing one an error rather than a skip.
"""

import ctypes
import ctypes.util
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))

from kobu import mqtt  # noqa: E402

REQUIRED = os.environ.get("KOBU_MQTT_TESTS") == "1"
HAVE_BROKER = importlib.util.find_spec("paho") is not None and os.access("/usr/sbin/mosquitto", os.X_OK)
if REQUIRED and not HAVE_BROKER:
    raise ImportError("KOBU_MQTT_TESTS=1 needs paho-mqtt in this interpreter and /usr/sbin/mosquitto")

INFO = (b'{"board":"b1","processor":1,"channel":"counter","address":"0x00001000","direction":"up",'
        b'"format":"framed","session":"5f0c2a9e11d34b07"}')


class Parsing(unittest.TestCase):
    def test_urls(self):
        self.assertEqual(mqtt.parse_url("mqtt://127.0.0.1/lab"), (False, "127.0.0.1", 1883, "lab"))
        self.assertEqual(mqtt.parse_url("mqtts://h:9/lab/bench3"), (True, "h", 9, "lab/bench3"))
        self.assertEqual(mqtt.parse_url("mqtt://[::1]:1884/a"), (False, "::1", 1884, "a"))
        for bad in ("http://h/a", "mqtt:///a", "mqtt://h:0/a", "mqtt://h:65536/a", "mqtt://h", "mqtt://h/",
                    "mqtt://h/a/+", "mqtt://h/a#", "mqtt://h/a//b", "mqtt://h:x/a"):
            with self.assertRaises(mqtt.MqttError, msg=bad):
                mqtt.parse_url(bad)

    def test_info_and_up_messages(self):
        info = mqtt.parse_info(INFO)
        self.assertEqual((info.board, info.processor, info.channel, info.address, info.direction, info.format),
                         ("b1", 1, "counter", 0x1000, "up", "framed"))
        for bad in (b"[]", b"{", INFO[:-1] + b',"board":"x"}', INFO.replace(b'"processor":1', b'"processor":"1"'),
                    INFO.replace(b'"processor":1', b'"processor":65536'), INFO.replace(b"0x00001000", b"0x1000"),
                    INFO.replace(b'"up"', b'"down"'), INFO.replace(b"5f0c2a9e11d34b07", b"5F0C2A9E11D34B07"),
                    INFO.replace(b'"b1"', b'""'), b" " * 4097):
            with self.assertRaises(ValueError, msg=bad):
                mqtt.parse_info(bad)
        frame = struct.pack("<QHHI", 7, 12, 1, 0x1000) + b"abcd"
        self.assertEqual(mqtt.decode_up(info, frame, "7"), (7, b"abcd"))
        self.assertEqual(mqtt.decode_up(info, frame, None), (7, b"abcd"))
        for data, seq in ((frame[:-1], "7"), (frame + b"x", "7"), (frame, "8"), (frame[:15], None),
                          (struct.pack("<QHHI", 7, 12, 2, 0x1000) + b"abcd", None),
                          (struct.pack("<QHHI", 0, 12, 1, 0x1000) + b"abcd", None)):
            with self.assertRaises(ValueError, msg=(data, seq)):
                mqtt.decode_up(info, data, seq)
        raw = mqtt.parse_info(INFO.replace(b"framed", b"raw"))
        self.assertEqual(mqtt.decode_up(raw, b"hi", "42"), (42, b"hi"))
        self.assertEqual(mqtt.decode_up(raw, b"x" * 65527, "1")[1], b"x" * 65527)
        for data, seq in ((b"hi", None), (b"hi", "0"), (b"hi", "-1"), (b"hi", "1a"), (b"x" * 65528, "1"),
                          (b"hi", str(1 << 64))):
            with self.assertRaises(ValueError, msg=seq):
                mqtt.decode_up(raw, data, seq)

    def test_credentials(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "auth")
            with open(path, "w") as f:
                f.write("u:p:q\nmore\n")
            os.chmod(path, 0o640)
            with self.assertRaisesRegex(mqtt.MqttError, "may be read by others"):
                mqtt.credentials(path)
            os.chmod(path, 0o600)
            self.assertEqual(mqtt.credentials(path), ("u", "p:q"))

    @unittest.skipUnless(ctypes.util.find_library("mosquitto"), "libmosquitto")
    def test_sanitise_agrees_with_the_brokers_utf8_rules(self):
        lib = ctypes.CDLL(ctypes.util.find_library("mosquitto"))
        lib.mosquitto_validate_utf8.argtypes = [ctypes.c_char_p, ctypes.c_int]
        levels = ["plain", "a/b+c#d", "", "caf\u00e9", "\u0085next", "tab\there", "del\x7f", "\ufdd0", "\uffff",
                  "\U0001fffe", "\U0001f600", "\ufffd", "\u00a0nbsp"]
        for level in levels:
            got = mqtt.sanitise(level)
            self.assertEqual(lib.mosquitto_validate_utf8(got.encode(), len(got.encode())), 0, (level, got))
            ok = lib.mosquitto_validate_utf8(level.encode(), len(level.encode())) == 0
            if ok and not any(c in level for c in "/+#"):
                self.assertEqual(got, level or "_", level)
        self.assertEqual(mqtt.sanitise(b"caf\xc3\xa9\xff"), "caf___")
        self.assertEqual(mqtt.sanitise("a/b+c#d\0"), "a_b_c_d_")

    def test_side_table(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "lab.kob.boards")
            with open(path, "w") as f:
                f.write("KOBUBOARDS 1\n1 b%251%20x 1 echo%3Din=0x00002000:down %=0x00001000:up\n2 b2 3\n")
            boards = mqtt.read_boards(path)
            self.assertEqual(boards[1].board, "b%1 x")
            self.assertEqual(boards[1].channels, [("echo=in", 0x2000, "down"), ("", 0x1000, "up")])
            self.assertEqual((boards[2].board, boards[2].processor, boards[2].channels), ("b2", 3, []))
            for text in ("KOBUBOARDS 2\n", "KOBUBOARDS 1\n1 b1\n", "KOBUBOARDS 1\n1 b1 1 c=0x10\n",
                         "KOBUBOARDS 1\nx b1 1\n"):
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(ValueError, msg=text):
                    mqtt.read_boards(path)


@unittest.skipUnless(HAVE_BROKER, "paho-mqtt and /usr/sbin/mosquitto (run by ctest as python_mqtt)")
class WithBroker(unittest.TestCase):
    def setUp(self):
        from mqtt_broker import Broker
        self.broker = Broker(persistence=True)
        self.addCleanup(self.broker.close)
        self.url = self.broker.url("lab")

    def board(self, *args, **kw):
        from mqtt_board import ScriptedBoard
        b = ScriptedBoard(self.url, *args, **kw)
        self.addCleanup(b.close)
        return b

    def subscriber(self):
        s = mqtt.Subscriber(self.url)
        self.addCleanup(s.close)
        return s

    def take(self, sub, n, timeout=10):
        got = []
        for _ in range(n):
            m = sub.get(timeout)
            self.assertIsNotNone(m, f"only {len(got)} of {n} messages came: {got}")
            got.append(m)
        return got

    def test_messages_in_order_duplicates_dropped_gaps_counted_bad_ones_refused(self):
        sub = self.subscriber()
        b = self.board("b1", 1, [("counter", 0x1000, "framed"), ("log", 0x1010, "raw"), ("echo-in", 0x2000, "down")])
        b.publish("counter", b"c1")
        b.publish("log", b"line 1")
        b.publish("counter", b"c1 again", seq=1)
        b.publish("counter", b"c2")
        b.publish("counter", b"", seq=3, raw_bytes=b.frame("counter", b"abc", 3) + b"!")  # count below the bytes
        b.publish("counter", b"c5", seq=5)
        b.publish("log", b"no seq", seq_property=False)
        b.restart_session()
        b.publish("counter", b"new 1")
        got = self.take(sub, 5)
        self.assertEqual(got, [mqtt.LabMessage("b1", 1, "counter", 1, b"c1"), mqtt.LabMessage("b1", 1, "log", 1, b"line 1"),
                               mqtt.LabMessage("b1", 1, "counter", 2, b"c2"), mqtt.LabMessage("b1", 1, "counter", 5, b"c5"),
                               mqtt.LabMessage("b1", 1, "counter", 1, b"new 1")])
        self.assertIsNone(sub.get(0.3))
        self.assertEqual((sub.duplicates, sub.gaps, sub.missing, sub.refused_count), (1, 1, 2, 2))
        self.assertIn("lab/b1/1/counter: framed header count 11 does not match the 12 bytes after the seq", sub.refused)
        self.assertIn("lab/b1/1/log: raw message without a seq property", sub.refused)
        self.assertEqual(sub.status, {"b1": "online"})
        self.assertEqual(sub.channels["b1/1/echo-in"].direction, "down")

    def test_send_reaches_to_target_and_the_last_will_marks_a_dropped_board_gone(self):
        sub = self.subscriber()
        b = self.board("bench/7", 2, [("echo-in", 0x2000, "down"), ("counter", 0x1000, "framed")])
        other = self.board("b2", 1, [("counter", 0x1000, "framed")])
        self.assertTrue(sub.wait(lambda: "bench_7/2/echo-in" in sub.channels, 10))
        data = bytes(range(256)) * 4
        sub.send("bench/7", 2, "echo-in", data)
        mqtt.send(self.url, "bench/7", 2, "echo-in", b"second")
        b.pump(lambda: len(b.received) == 2)
        self.assertEqual(b.received, [("echo-in", data), ("echo-in", b"second")])
        with self.assertRaises(ValueError):
            sub.send("bench/7", 2, "counter", b"up channels take nothing")
        b.drop()
        self.assertTrue(sub.wait(lambda: sub.status.get("bench_7") == "gone", 10), sub.status)
        other.publish("counter", b"still here")
        self.assertEqual(self.take(sub, 1), [mqtt.LabMessage("b2", 1, "counter", 1, b"still here")])
        self.assertEqual(sub.status["b2"], "online")

    def test_a_broker_restart_loses_nothing_and_repeats_nothing(self):
        sub = self.subscriber()
        b = self.board("b1", 1, [("counter", 0x1000, "framed")])
        for n in range(10):
            b.publish("counter", b"%d" % n)
        self.assertEqual(len(self.take(sub, 3)), 3)  # the rest waits in the broker or in our socket
        self.broker.restart()
        b.reconnect()  # before the subscriber: what follows waits in its session, which the broker kept
        for n in range(10, 20):
            b.publish("counter", b"%d" % n)
        rest = self.take(sub, 17, timeout=20)
        self.assertEqual([m.seq for m in rest], list(range(4, 21)))
        self.assertIsNone(sub.get(0.3))
        self.assertEqual((sub.gaps, sub.missing), (0, 0))


if __name__ == "__main__":
    unittest.main()
