"""A scripted board for tests: publishes a lab's topics as a bridge does (paho, MQTT 5), so subscribers can be tested
without a real session, with duplicates, gaps and bad messages made on purpose.

    board = ScriptedBoard(broker.url("lab"), "b1", 1, [("counter", 0x1000, "framed"), ("echo-in", 0x2000, "down")])
    board.publish("counter", b"\\x01\\x00\\x00\\x00")        # seq 1, 2, ... per channel
    board.publish("counter", b"...", seq=1)               # again: a duplicate
    board.close()                                         # retained "gone", then disconnect
"""

import struct
import time
import uuid

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def sanitise(level):
    for c in "/+#\0":
        level = level.replace(c, "_")
    return level or "_"


class ScriptedBoard:
    def __init__(self, url, board, processor, channels, session=None, connect=True):
        """channels: (name, address, "framed" | "raw" | "down"); name "" publishes the address as the level."""
        scheme, rest = url.split("://", 1)
        hostport, self.prefix = rest.split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.board, self.processor = board, processor
        self.session = session or uuid.uuid4().hex[:16]
        self.channels = {}
        for name, address, kind in channels:
            level = sanitise(name) if name else "0x%08x" % address
            self.channels[name] = (level, address, kind)
        self.seq = {name: 0 for name in self.channels}
        self.received = []  # (channel name, payload) from to-target topics
        self.base = f"{self.prefix}/{sanitise(board)}"
        self.c = paho.Client(client_id=f"board-{uuid.uuid4().hex[:12]}", protocol=paho.MQTTv5)
        self.c.will_set(self.base + "/status", b"gone", qos=1, retain=True)
        self.c.on_message = self._on_message
        self.c.connect(host, int(port), keepalive=30)
        self._wait(lambda: self.c.is_connected())
        self.wait_published(self.c.publish(self.base + "/status", b"online", qos=1, retain=True))
        for name in self.channels:
            self.publish_info(name)
            level, address, kind = self.channels[name]
            if kind == "down":
                self.c.subscribe(f"{self.base}/{processor}/{level}/to-target", qos=1)

    def _wait(self, condition, timeout=10):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("the broker did not answer in time")
            self.c.loop(0.05)

    def wait_published(self, info):
        self._wait(info.is_published)

    def topic(self, name):
        return f"{self.base}/{self.processor}/{self.channels[name][0]}"

    def info_json(self, name, session=None):
        level, address, kind = self.channels[name]
        return ('{"board":"%s","processor":%d,"channel":"%s","address":"0x%08x","direction":"%s","format":"%s",'
                '"session":"%s"}' % (self.board, self.processor, name, address, "down" if kind == "down" else "up",
                                     "raw" if kind == "down" else kind, session or self.session)).encode()

    def publish_info(self, name, payload=None):
        self.wait_published(self.c.publish(self.topic(name) + "/info", payload or self.info_json(name), qos=1,
                                           retain=True))

    def frame(self, name, payload, seq):
        level, address, kind = self.channels[name]
        return struct.pack("<QHHI", seq, 8 + len(payload), self.processor, address) + payload

    def publish(self, name, payload, seq=None, raw_bytes=None, seq_property=True, wait=True):
        """Publishes one up message with the next seq (or the one given); raw_bytes replaces the whole MQTT payload."""
        if seq is None:
            self.seq[name] += 1
            seq = self.seq[name]
        kind = self.channels[name][2]
        body = raw_bytes if raw_bytes is not None else (self.frame(name, payload, seq) if kind == "framed" else payload)
        props = Properties(PacketTypes.PUBLISH)
        if seq_property:
            props.UserProperty = ("seq", str(seq))
        sent = self.c.publish(self.topic(name), body, qos=1, properties=props)
        if wait:
            self.wait_published(sent)
        return sent

    def restart_session(self):
        """As a restarted publisher: a new session, seq from 1 again, the infos published anew."""
        self.session = uuid.uuid4().hex[:16]
        self.seq = {name: 0 for name in self.channels}
        for name in self.channels:
            self.publish_info(name)

    def reconnect(self, timeout=10):
        """After the broker went away: connects again (the same session and seq) and says online."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.c.reconnect()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self._wait(lambda: self.c.is_connected())
        self.wait_published(self.c.publish(self.base + "/status", b"online", qos=1, retain=True))

    def _on_message(self, c, userdata, msg):
        for name, (level, address, kind) in self.channels.items():
            if msg.topic == f"{self.base}/{self.processor}/{level}/to-target":
                self.received.append((name, bytes(msg.payload)))

    def pump(self, condition, timeout=10):
        """Works the network until condition() holds; AssertionError after timeout."""
        self._wait(condition, timeout)

    def close(self):
        """A clean end: retained "gone", then disconnect."""
        try:
            self.wait_published(self.c.publish(self.base + "/status", b"gone", qos=1, retain=True))
            self.c.disconnect()
            self.c.loop(0.05)
        except (OSError, AssertionError):
            pass

    def drop(self):
        """Ends the connection without DISCONNECT, as a killed process: the broker sends the last will."""
        try:
            self.c.socket().close()
        except (OSError, AttributeError):
            pass
