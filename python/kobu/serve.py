"""Clients of the KOBU channel server (libkobu-serve).

A host serves each channel on a TCP port, on 127.0.0.1 unless it chose
another address. On an input channel's port the server sends what the
target sends: raw payload bytes, or, when the host serves the channel
framed, one record per message -- the record file's 8-byte header (u16
count of the whole record, header included; u16 ProcID; u32 channel
address; little-endian) and the payload. What a client sends to an output
channel's port is written to that channel for the target to read.

    with serve.connect(5000) as ch:            # raw bytes
        for chunk in ch:
            ...
    with serve.connect(5001, framed=True) as ch:
        for m in ch:                           # ServedMessage records
            print(m.proc_id, hex(m.channel), m.samples("i16"))
    serve.send(5002, b"command\\n")            # to an output channel
    with serve.connect("unix:/run/user/1000/kobu.in0") as ch:   # a channel served on a Unix socket
        ...

Standard library only.
"""

import socket
from dataclasses import dataclass
from typing import Iterator, Optional, Union

from . import record

DEFAULT_HOST = "127.0.0.1"
HEADER = record.HEADER  # <HHI: count, ProcID, channel address


class ServeError(Exception):
    """A served stream that cannot be read on."""


class FramingError(ServeError):
    """A framed stream that went wrong: offset is the stream position of the record."""

    def __init__(self, message: str, offset: int):
        super().__init__(f"{message} at stream offset {offset}")
        self.offset = offset


class TruncatedStreamError(FramingError):
    """The server closed the connection inside a record."""


class CorruptStreamError(FramingError):
    """A record header that the server never writes (count below 8)."""


@dataclass
class ServedMessage:
    index: int      # position in this connection's stream, from 0
    offset: int     # stream offset of the record header
    proc_id: int    # sending processor
    channel: int    # channel address
    payload: bytes  # the message's data

    def samples(self, kind: str = "u8", byteorder: str = "little") -> list:
        """The payload as typed samples (u8, i16, u16, i32, u32, f32); a trailing partial sample is left out."""
        return record.decode_samples(self.payload, kind, byteorder)


def _open_socket(port: Union[int, str], host: str, timeout: Optional[float]) -> socket.socket:
    """A TCP connection to host:port, or for a port "unix:PATH" one to the Unix domain socket PATH."""
    if isinstance(port, str) and port.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect(port[len("unix:"):])
        except OSError:
            sock.close()
            raise
        return sock
    return socket.create_connection((host, int(port)), timeout=timeout)


class _Connection:
    def __init__(self, port: Union[int, str], host: str = DEFAULT_HOST, timeout: Optional[float] = None):
        self.sock = _open_socket(port, host, timeout)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class RawChannel(_Connection):
    """An input channel's port, read as a byte stream."""

    def read(self, size: int = 65536) -> bytes:
        """Up to size bytes as they come; b"" once the server closed the connection."""
        return self.sock.recv(size)

    def read_exactly(self, size: int) -> bytes:
        """Exactly size bytes; ServeError when the connection ends first."""
        data = self._read_upto(size)
        if len(data) < size:
            raise ServeError(f"connection closed after {len(data)} of {size} bytes")
        return data

    def _read_upto(self, size: int) -> bytes:
        parts = []
        got = 0
        while got < size:
            chunk = self.sock.recv(min(size - got, 1 << 20))
            if not chunk:
                break
            parts.append(chunk)
            got += len(chunk)
        return b"".join(parts)

    def __iter__(self) -> Iterator[bytes]:
        """Chunks of bytes until the server closes the connection."""
        while True:
            chunk = self.read()
            if not chunk:
                return
            yield chunk


class FramedChannel(RawChannel):
    """An input channel's port served framed, read message by message."""

    def __init__(self, port: Union[int, str], host: str = DEFAULT_HOST, timeout: Optional[float] = None):
        super().__init__(port, host, timeout)
        self._offset = 0
        self._index = 0

    def read_message(self) -> Optional[ServedMessage]:
        """The next message; None when the server closed the connection between records."""
        offset = self._offset
        header = self._read_upto(HEADER.size)
        if not header:
            return None
        if len(header) < HEADER.size:
            raise TruncatedStreamError(f"record header cut after {len(header)} of {HEADER.size} bytes", offset)
        count, proc_id, channel = HEADER.unpack(header)
        if count < HEADER.size:
            raise CorruptStreamError(f"record count {count} is below the header size", offset)
        payload = self._read_upto(count - HEADER.size)
        if len(payload) < count - HEADER.size:
            raise TruncatedStreamError(
                f"record of {count} bytes cut after {HEADER.size + len(payload)}", offset)
        self._offset += count
        message = ServedMessage(self._index, offset, proc_id, channel, payload)
        self._index += 1
        return message

    def __iter__(self) -> Iterator[ServedMessage]:
        """Messages until the server closes the connection."""
        while True:
            message = self.read_message()
            if message is None:
                return
            yield message


class OutputChannel(_Connection):
    """An output channel's port: what is sent here is written to the channel."""

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        # An orderly end: the server still writes every byte sent before it.
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.sock.close()


def connect(port: Union[int, str], host: str = DEFAULT_HOST, framed: bool = False,
            timeout: Optional[float] = None) -> RawChannel:
    """Connects to an input channel's port (or "unix:PATH"): a RawChannel, or a FramedChannel when framed."""
    kind = FramedChannel if framed else RawChannel
    return kind(port, host, timeout)


def open_output(port: Union[int, str], host: str = DEFAULT_HOST, timeout: Optional[float] = None) -> OutputChannel:
    """Connects to an output channel's port."""
    return OutputChannel(port, host, timeout)


def send(port: Union[int, str], data: bytes, host: str = DEFAULT_HOST, timeout: Optional[float] = None) -> None:
    """Sends data to an output channel's port and disconnects."""
    with OutputChannel(port, host, timeout) as out:
        out.send(data)


__all__ = ["DEFAULT_HOST", "ServeError", "FramingError", "TruncatedStreamError", "CorruptStreamError",
           "ServedMessage", "RawChannel", "FramedChannel", "OutputChannel", "connect", "open_output", "send"]
