"""Follow a lab's boards on an MQTT broker, and send data to their targets.

Boards publish under PREFIX (MQTT 5):

- PREFIX/BOARD/status: retained "online", or "gone" (also the last will);
- PREFIX/BOARD/PROC/CHANNEL/info: retained JSON naming the channel: board,
  processor (ProcID), channel, address ("0x" + 8 hex digits), direction
  (up or down), format (framed or raw) and session (16 hex digits, new for
  every publisher instance, whose sequence numbers then start again at 1);
- PREFIX/BOARD/PROC/CHANNEL: one message per target message of an up
  channel. Framed: u64 sequence number, the record file's 8-byte header
  (u16 count = 8 + payload bytes, u16 ProcID, u32 channel address), the
  payload; raw: the payload, the sequence number in the user property seq;
- PREFIX/BOARD/PROC/CHANNEL/to-target: what is published here is written to
  the down channel as it is.

    from kobu import mqtt
    with mqtt.Subscriber("mqtt://127.0.0.1:1883/lab") as lab:
        for m in lab:                       # LabMessage(board, processor, channel, seq, payload)
            print(m.board, m.processor, m.channel, m.seq, len(m.payload))
        lab.send("board01", 1, "echo-in", b"hello")
    print(lab.duplicates, lab.missing, lab.gaps)

A Subscriber drops every message whose seq is not above the last one of its
channel's session (the duplicates QoS 1 allows) and counts gaps (loss). It
keeps a persistent session (clean start off, session expiry 600 s, a fresh
client id unless one is given, which then resumes that id's session), so
that a lost connection or a restarted broker loses nothing: get()
reconnects. close() ends the session.
It has no threads: the network work happens inside get() and send().

Credentials: KOBU_MQTT_USER and KOBU_MQTT_PASSWORD, or auth_file (first line
user:password, readable by its owner only). mqtts:// uses ca_file, or the
system's CAs without it.

read_boards(PATH.boards) reads the side table that kobu-log record-mqtt
writes beside its record file (see docs/formats.md).

Needs Debian's python3-paho-mqtt (1.6) for the broker; read_boards and the
parsing helpers need nothing but the standard library.
"""

import json
import os
import re
import ssl
import struct
import time
import uuid
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, NamedTuple, Optional, Tuple

FRAME = struct.Struct("<QHHI")  # seq, then the record header: count, ProcID, channel address
MAX_PAYLOAD = 65535 - 8  # a record file's message holds at most this much
MAX_INFO = 4096
SESSION_EXPIRY = 600  # seconds the broker keeps a lost subscriber's session and queue
_REFUSALS_KEPT = 100


class MqttError(Exception):
    """A broker that cannot be used: unreachable, refusing, or a bad URL or credentials file."""


class LabMessage(NamedTuple):
    board: str       # the board's topic level
    processor: int   # its ProcID on the publishing host
    channel: str     # the channel's topic level: its name, or 0x%08x of its address
    seq: int         # the publisher's sequence number, from 1 per session
    payload: bytes   # the target's message, without the frame


@dataclass
class ChannelInfo:
    board: str
    processor: int
    channel: str
    address: int
    direction: str   # "up" or "down"
    format: str      # "framed" or "raw"
    session: str
    last_seq: int = 0        # highest seq taken in this session
    from_one: bool = False   # the info came live, so the session's first message is seq 1


@dataclass
class Board:
    """One line of a side table: a (board, processor) and the ProcID it has in the record file."""
    proc_id: int
    board: str
    processor: int
    channels: List[Tuple[str, int, str]] = field(default_factory=list)  # (name, address, direction)


def parse_url(url: str) -> Tuple[bool, str, int, str]:
    """(tls, host, port, prefix) of mqtt://HOST[:PORT]/PREFIX or mqtts://...; MqttError for anything else."""
    m = re.fullmatch(r"(mqtts?)://(\[[^\]/]*\]|[^:/\[\]]*)(?::(\d{1,5}))?/(.*)", url, re.S)
    if not m:
        raise MqttError(f"URL {url} is neither mqtt://HOST[:PORT]/PREFIX nor mqtts://...")
    tls = m[1] == "mqtts"
    host = m[2][1:-1] if m[2].startswith("[") else m[2]
    port = int(m[3]) if m[3] else (8883 if tls else 1883)
    prefix = m[4]
    if not host:
        raise MqttError(f"URL {url} names no host")
    if not 1 <= port <= 65535:
        raise MqttError(f"URL {url}: port must be 1 to 65535")
    if not prefix or any(c in prefix for c in "+#\0") or "" in prefix.split("/"):
        raise MqttError(f"URL {url}: the topic prefix must not be empty or hold '+', '#', NUL or an empty level")
    return tls, host, port, prefix


def credentials(auth_file: Optional[str] = None) -> Optional[Tuple[str, str]]:
    """(user, password) from auth_file, or from KOBU_MQTT_USER / KOBU_MQTT_PASSWORD; None when neither gives one."""
    if auth_file is None:
        user = os.environ.get("KOBU_MQTT_USER")
        return (user, os.environ.get("KOBU_MQTT_PASSWORD", "")) if user else None
    with open(auth_file, "rb") as f:
        if os.fstat(f.fileno()).st_mode & 0o077:
            raise MqttError(f"auth file {auth_file} may be read by others (chmod 600 it)")
        first = f.readline().decode("utf-8", "replace").rstrip("\r\n")
    user, colon, password = first.partition(":")
    if not colon or not user:
        raise MqttError(f"auth file {auth_file}: the first line is not user:password")
    return user, password


def _broker_utf8(text: str) -> bool:
    """True when a broker takes text in a topic: no control character (C0, DEL, C1), no non-character."""
    for ch in text:
        cp = ord(ch)
        if cp < 0x20 or 0x7F <= cp <= 0x9F or 0xD800 <= cp <= 0xDFFF or 0xFDD0 <= cp <= 0xFDEF or (cp & 0xFFFE) == 0xFFFE:
            return False
    return True


def sanitise(level) -> str:
    """A topic level as boards write it: '/', '+', '#' and control characters become '_', and in a level that is
    not UTF-8 a broker takes, every byte from 0x80 too; an empty level becomes '_'. Takes str or bytes."""
    raw = level.encode("utf-8", "surrogateescape") if isinstance(level, str) else bytes(level)
    raw = bytes(0x5F if b in b"/+#" or b < 0x20 or b == 0x7F else b for b in raw)
    try:
        text = raw.decode("utf-8")
        if not _broker_utf8(text):
            raise ValueError
    except ValueError:
        text = bytes(0x5F if b >= 0x80 else b for b in raw).decode("ascii")
    return text or "_"


def parse_info(data: bytes) -> ChannelInfo:
    """The info of a channel; ValueError naming what is wrong."""
    if len(data) > MAX_INFO:
        raise ValueError(f"info of {len(data)} bytes (at most {MAX_INFO})")

    def no_duplicates(pairs):
        names = [k for k, _ in pairs]
        if len(set(names)) != len(names):
            raise ValueError("a member given twice")
        return dict(pairs)

    try:
        obj = json.loads(data.decode("utf-8"), object_pairs_hook=no_duplicates)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"bad info: {e}") from None
    if not isinstance(obj, dict):
        raise ValueError("bad info: not a JSON object")
    for name in ("board", "channel", "address", "direction", "format", "session"):
        if not isinstance(obj.get(name), str):
            raise ValueError(f"bad info: {name} missing or not a string")
    processor = obj.get("processor")
    if type(processor) is not int or not 0 <= processor <= 65535:
        raise ValueError("bad info: processor is not a whole number from 0 to 65535")
    if not re.fullmatch(r"0x[0-9a-fA-F]{8}", obj["address"]):
        raise ValueError(f"bad info: address {obj['address']!r} is not 0x and 8 hex digits")
    if obj["direction"] not in ("up", "down") or obj["format"] not in ("framed", "raw"):
        raise ValueError("bad info: direction is up or down, format framed or raw")
    if obj["direction"] == "down" and obj["format"] != "raw":
        raise ValueError("bad info: a down channel is always raw")
    if not re.fullmatch(r"[0-9a-f]{16}", obj["session"]):
        raise ValueError("bad info: session is not 16 lowercase hex digits")
    if not obj["board"] or "\0" in obj["board"] or "\0" in obj["channel"]:
        raise ValueError("bad info: empty board, or a NUL in a name")
    return ChannelInfo(obj["board"], processor, obj["channel"], int(obj["address"], 16), obj["direction"],
                       obj["format"], obj["session"])


def _parse_seq(text: Optional[str]) -> Optional[int]:
    if text is None:
        return None
    if not re.fullmatch(r"[0-9]{1,20}", text) or not 1 <= int(text) < 1 << 64:
        raise ValueError(f"seq property {text!r} is not a number from 1")
    return int(text)


def decode_up(info: ChannelInfo, data: bytes, seq_property: Optional[str]) -> Tuple[int, bytes]:
    """(seq, payload) of one up message of the channel info describes; ValueError naming what is wrong."""
    prop = _parse_seq(seq_property)
    if info.format == "framed":
        if len(data) < FRAME.size:
            raise ValueError(f"framed message of {len(data)} bytes, shorter than its 16-byte frame")
        seq, count, proc_id, address = FRAME.unpack_from(data)
        if count != len(data) - 8:
            raise ValueError(f"framed header count {count} does not match the {len(data) - 8} bytes after the seq")
        if proc_id != info.processor or address != info.address:
            raise ValueError(f"framed header names ProcID {proc_id} channel 0x{address:08x}, "
                             f"the info ProcID {info.processor} channel 0x{info.address:08x}")
        if seq == 0 or (prop is not None and prop != seq):
            raise ValueError(f"framed seq {seq} is 0 or differs from the seq property {prop}")
        return seq, bytes(data[FRAME.size:])
    if prop is None:
        raise ValueError("raw message without a seq property")
    if len(data) > MAX_PAYLOAD:
        raise ValueError(f"raw message of {len(data)} bytes (a record holds at most {MAX_PAYLOAD})")
    return prop, bytes(data)


def _channel_level(info: ChannelInfo) -> str:
    return sanitise(info.channel) if info.channel else f"0x{info.address:08x}"


def _paho():
    try:
        import paho.mqtt.client as client
        from paho.mqtt.properties import Properties
        from paho.mqtt.packettypes import PacketTypes
    except ImportError as e:
        raise ImportError("kobu.mqtt needs paho-mqtt (Debian: python3-paho-mqtt, with /usr/bin/python3)") from e
    return client, Properties, PacketTypes


def _new_client(url: str, auth_file, ca_file, client_id: Optional[str]):
    client, _, _ = _paho()
    tls, host, port, prefix = parse_url(url)
    c = client.Client(client_id=client_id or f"kobu-py-{uuid.uuid4().hex[:16]}", protocol=client.MQTTv5)
    creds = credentials(auth_file)
    if creds:
        c.username_pw_set(*creds)
    if tls:
        c.tls_set(ca_certs=ca_file, cert_reqs=ssl.CERT_REQUIRED)
    return c, host, port, prefix


class Subscriber:
    """Every up message of every board under a URL's prefix, duplicates dropped, in order per channel."""

    def __init__(self, url: str, auth_file: Optional[str] = None, ca_file: Optional[str] = None,
                 client_id: Optional[str] = None, timeout: float = 10.0):
        client, Properties, PacketTypes = _paho()
        self._client_mod = client
        self._c, self.host, self.port, self.prefix = _new_client(url, auth_file, ca_file, client_id)
        self._ready: List[LabMessage] = []
        self.channels: Dict[str, ChannelInfo] = {}   # "BOARD/PROC/CHANNEL" -> its info
        self.status: Dict[str, str] = {}             # board level -> "online" or "gone"
        self.duplicates = 0                          # messages dropped as already taken
        self.missing = 0                             # messages missing in gaps
        self.gaps = 0
        self.refused: List[str] = []                 # the first refusals, "topic: problem"
        self.refused_count = 0
        self._subscribed = False
        self._refusal = None
        self._c.on_connect = self._on_connect
        self._c.on_subscribe = self._on_subscribe
        self._c.on_message = self._on_message
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = SESSION_EXPIRY
        try:
            # Clean start stays off even at first: mosquitto 2.0 does not keep a session that began with clean
            # start across its own restart. A fresh client id makes the first session a new one anyway.
            self._c.connect(self.host, self.port, keepalive=30, properties=props, clean_start=False)
        except OSError as e:
            raise MqttError(f"cannot reach the broker at {self.host}:{self.port}: {e}") from None
        deadline = time.monotonic() + timeout
        while not self._subscribed:
            rc = self._c.loop(0.1)
            if self._refusal is not None or rc != 0 or time.monotonic() > deadline:
                why = self._refusal or (client.error_string(rc) if rc else f"no answer in {timeout} s")
                self._c.disconnect()
                raise MqttError(f"the broker at {self.host}:{self.port} did not take the subscription: {why}")

    # ---- callbacks (inside loop()) ----

    def _on_connect(self, c, userdata, flags, reason, properties=None):
        if getattr(reason, "value", reason) != 0:
            self._refusal = str(reason)
            return
        if not flags.get("session present") or not self._subscribed:
            c.subscribe(self.prefix + "/#", qos=1)

    def _on_subscribe(self, c, userdata, mid, reasons, properties=None):
        if not reasons or getattr(reasons[0], "value", reasons[0]) >= 0x80:
            self._refusal = f"subscription refused ({reasons[0] if reasons else 'no reason'})"
            return
        self._subscribed = True

    def _refuse(self, topic: str, problem: str) -> None:
        self.refused_count += 1
        if len(self.refused) < _REFUSALS_KEPT:
            self.refused.append(f"{topic}: {problem}")

    def _on_message(self, c, userdata, msg):
        levels = msg.topic[len(self.prefix) + 1:].split("/") if msg.topic.startswith(self.prefix + "/") else []
        if "" in levels or not 2 <= len(levels) <= 4:
            return
        if len(levels) == 2:
            if levels[1] == "status":
                self.status[levels[0]] = msg.payload.decode("utf-8", "replace")
            return
        key = "/".join(levels[:3])
        try:
            if len(levels) == 4:
                if levels[3] == "info" and msg.payload:
                    self._learn(key, levels, parse_info(msg.payload), msg.retain)
                return
            info = self.channels.get(key)
            if info is None:
                raise ValueError("no info names this channel")
            if info.direction != "up":
                raise ValueError("its info says it is a down channel")
            user = [v for k, v in getattr(msg.properties, "UserProperty", []) if k == "seq"]
            if len(user) > 1:
                raise ValueError("more than one seq property")
            seq, payload = decode_up(info, msg.payload, user[0] if user else None)
        except ValueError as e:
            self._refuse(msg.topic, str(e))
            return
        if seq <= info.last_seq:
            self.duplicates += 1
            return
        if (info.last_seq or info.from_one) and seq > info.last_seq + 1:
            self.gaps += 1
            self.missing += seq - info.last_seq - 1
        info.last_seq = seq
        self._ready.append(LabMessage(levels[0], info.processor, levels[2], seq, payload))

    def _learn(self, key: str, levels: List[str], info: ChannelInfo, retained: bool) -> None:
        if (sanitise(info.board), str(info.processor), _channel_level(info)) != tuple(levels[:3]):
            raise ValueError("its info names another channel")
        old = self.channels.get(key)
        if old is not None and old.session == info.session:
            info.last_seq, info.from_one = old.last_seq, old.from_one
        else:
            info.from_one = not retained
        self.channels[key] = info

    # ---- use ----

    def _turn(self, timeout: float) -> None:
        """One turn of the network; a lost connection is reconnected (the broker kept our session)."""
        rc = self._c.loop(timeout)
        if rc == 0:
            return
        try:
            self._c.reconnect()
        except OSError:
            time.sleep(min(timeout, 0.2))

    def get(self, timeout: Optional[float] = None) -> Optional[LabMessage]:
        """The next message; None when none came within timeout seconds (None: wait as long as it takes)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._ready:
            left = 0.1 if deadline is None else deadline - time.monotonic()
            if left <= 0:
                return None
            self._turn(min(left, 0.1))
        return self._ready.pop(0)

    def __iter__(self) -> Iterator[LabMessage]:
        while True:
            yield self.get()

    def wait(self, condition, timeout: float) -> bool:
        """Works the network until condition() holds (True) or timeout seconds pass (False); messages are kept."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                return False
            self._turn(0.05)
        return True

    def send(self, board: str, processor: int, channel: str, data: bytes, timeout: float = 10.0) -> None:
        """Publishes data to a down channel's to-target topic at QoS 1 and waits for the broker to take it."""
        info = self.channels.get(f"{sanitise(board)}/{processor}/{sanitise(channel)}")
        if info is not None and info.direction != "down":
            raise ValueError(f"{board}/{processor}/{channel} is an up channel")
        topic = f"{self.prefix}/{sanitise(board)}/{int(processor)}/{sanitise(channel)}/to-target"
        sent = self._c.publish(topic, bytes(data), qos=1)
        if not self.wait(sent.is_published, timeout):
            raise MqttError(f"the broker did not take the message for {topic} within {timeout} s")

    def close(self) -> None:
        """Disconnects; the broker drops the session (expiry 0)."""
        _, Properties, PacketTypes = _paho()
        props = Properties(PacketTypes.DISCONNECT)
        props.SessionExpiryInterval = 0
        try:
            self._c.disconnect(properties=props)
            self._c.loop(0.1)
        except (OSError, ValueError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def send(url: str, board: str, processor: int, channel: str, data: bytes, auth_file: Optional[str] = None,
         ca_file: Optional[str] = None, timeout: float = 10.0) -> None:
    """Publishes data once to a down channel's to-target topic (QoS 1) and waits until the broker took it."""
    client, _, _ = _paho()
    c, host, port, prefix = _new_client(url, auth_file, ca_file, None)
    try:
        c.connect(host, port, keepalive=30)
    except OSError as e:
        raise MqttError(f"cannot reach the broker at {host}:{port}: {e}") from None
    try:
        topic = f"{prefix}/{sanitise(board)}/{int(processor)}/{sanitise(channel)}/to-target"
        sent = c.publish(topic, bytes(data), qos=1)
        deadline = time.monotonic() + timeout
        while not sent.is_published():
            if c.loop(0.05) != 0 or time.monotonic() > deadline:
                raise MqttError(f"the broker did not take the message for {topic}")
    finally:
        c.disconnect()


def _unescape(field_text: str) -> str:
    if field_text == "%":
        return ""
    raw = re.sub(rb"%([0-9A-F]{2})", lambda m: bytes([int(m[1], 16)]), field_text.encode("utf-8", "surrogateescape"))
    return raw.decode("utf-8", "replace")


def read_boards(path) -> Dict[int, Board]:
    """The side table PATH.boards of kobu-log record-mqtt: {ProcID: Board}; ValueError for a bad line."""
    boards: Dict[int, Board] = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        if f.readline().rstrip("\n") != "KOBUBOARDS 1":
            raise ValueError(f"{path} is not a side table (no KOBUBOARDS 1 line)")
        for number, line in enumerate(f, start=2):
            parts = line.rstrip("\n").split(" ")
            try:
                proc_id, board, processor = int(parts[0]), _unescape(parts[1]), int(parts[2])
                channels = []
                for item in parts[3:]:
                    name, _, rest = item.rpartition("=")
                    address, _, direction = rest.partition(":")
                    if not address.startswith("0x") or direction not in ("up", "down"):
                        raise ValueError(item)
                    channels.append((_unescape(name), int(address, 16), direction))
            except (IndexError, ValueError) as e:
                raise ValueError(f"{path} line {number} is not PROCID BOARD PROCESSOR NAME=0xADDR:DIR...: {e}") from None
            boards[proc_id] = Board(proc_id, board, processor, channels)
    return boards


__all__ = ["MqttError", "LabMessage", "ChannelInfo", "Board", "Subscriber", "send", "read_boards", "parse_url",
           "credentials", "sanitise", "parse_info", "decode_up"]
