"""Streaming reader for KOBU record files.

A record file is a little-endian u32 version word (2) followed by messages,
each an 8-byte header -- u16 count (bytes of the whole message, header
included), u16 ProcID, u32 channel address -- and count - 8 payload bytes.
The reader holds one message at a time, whatever the file's size.

When the companion index PATH.idx is there (kept by kobu-attach: a 16-byte
header, magic KOBUIDX1, u32 version 1, u32 0, then per message a u64 file
offset and a u64 CLOCK_REALTIME nanosecond time of arrival), each message
gets its time in Message.time_ns; an index with a wrong header is ignored
with a warning.
"""

import array
import struct
import os
import sys
import warnings
from dataclasses import dataclass
from typing import BinaryIO, Iterator, Optional, Union

VERSION = 2
HEADER = struct.Struct("<HHI")
INDEX_MAGIC = b"KOBUIDX1"
INDEX_VERSION = 1
INDEX_HEADER = struct.Struct("<8sII")
INDEX_ENTRY = struct.Struct("<QQ")

# struct codes of the sample types, with their sizes.
SAMPLE_TYPES = {"u8": "B", "i16": "h", "u16": "H", "i32": "i", "u32": "I", "f32": "f"}


class RecordFileError(Exception):
    """A record file that cannot be read: the offset names where it went wrong."""

    def __init__(self, message: str, offset: int):
        super().__init__(f"{message} at offset {offset}")
        self.offset = offset


class TruncatedRecordError(RecordFileError):
    """The file ends inside a message (an unfinished recording)."""


class CorruptRecordError(RecordFileError):
    """A message header that no recorder writes."""


@dataclass
class Message:
    index: int      # position in the file, from 0
    offset: int     # file offset of the message header
    proc_id: int    # sending processor
    channel: int    # channel address
    payload: bytes  # the message's data
    time_ns: Optional[int] = None  # host's time of arrival (CLOCK_REALTIME ns) from PATH.idx, if known

    def samples(self, kind: str = "u8", byteorder: str = "little") -> list:
        """The payload as typed samples (u8, i16, u16, i32, u32, f32); a trailing partial sample is left out."""
        return decode_samples(self.payload, kind, byteorder)


def decode_samples(data: bytes, kind: str = "u8", byteorder: str = "little") -> list:
    if kind not in SAMPLE_TYPES:
        raise ValueError(f"unknown sample type {kind!r}; use one of {', '.join(SAMPLE_TYPES)}")
    if byteorder not in ("little", "big"):
        raise ValueError("byteorder is 'little' or 'big'")
    values = array.array(SAMPLE_TYPES[kind])
    usable = len(data) - len(data) % values.itemsize
    values.frombytes(data[:usable])
    if byteorder != sys.byteorder and values.itemsize > 1:
        values.byteswap()
    return values.tolist()


class IndexReader:
    """Streams the entries of a companion index (PATH.idx) in file order."""

    def __init__(self, path):
        self._file = open(path, "rb")
        header = self._file.read(INDEX_HEADER.size)
        if len(header) < INDEX_HEADER.size:
            self.close()
            raise ValueError("index shorter than its 16-byte header")
        magic, version, zero = INDEX_HEADER.unpack(header)
        if magic != INDEX_MAGIC or version != INDEX_VERSION or zero != 0:
            self.close()
            raise ValueError(f"index header is {magic!r} version {version}, expected {INDEX_MAGIC!r} version 1")
        self._next = self._read()

    def _read(self):
        raw = self._file.read(INDEX_ENTRY.size) if self._file else b""
        return INDEX_ENTRY.unpack(raw) if len(raw) == INDEX_ENTRY.size else None

    def time_at(self, offset: int) -> Optional[int]:
        """The time of the entry for the message at offset; entries before it are passed over."""
        while self._next is not None and self._next[0] < offset:
            self._next = self._read()
        if self._next is not None and self._next[0] == offset:
            return self._next[1]
        return None

    def close(self) -> None:
        if self._file:
            self._file.close()
        self._file = None


def open_index(record_path) -> Optional[IndexReader]:
    """The index beside record_path, or None when there is none (or, with a warning, a bad one)."""
    path = os.fspath(record_path) + ".idx"
    if not os.path.exists(path):
        return None
    try:
        return IndexReader(path)
    except (OSError, ValueError) as e:
        warnings.warn(f"{path}: ignored: {e}")
        return None


def read_index(record_path) -> list:
    """Every (offset, time_ns) entry of the index beside record_path; [] when there is none."""
    index = open_index(record_path)
    entries = []
    if index is not None:
        while index._next is not None:
            entries.append(index._next)
            index._next = index._read()
        index.close()
    return entries


class RecordReader:
    """Iterates the messages of a record file, optionally filtered by channel and ProcID."""

    def __init__(self, source: Union[str, BinaryIO], channel: Optional[int] = None, proc_id: Optional[int] = None,
                 allow_unfinished: bool = False, use_index: bool = True):
        self._own = isinstance(source, (str, bytes)) or hasattr(source, "__fspath__")
        self._file = open(source, "rb") if self._own else source
        self._index = open_index(source) if self._own and use_index else None
        self.channel = channel
        self.proc_id = proc_id
        self.allow_unfinished = allow_unfinished
        word = self._file.read(4)
        if len(word) < 4:
            self.close()
            raise TruncatedRecordError("file ends inside the version word", 0)
        (self.version,) = struct.unpack("<I", word)
        if self.version != VERSION:
            self.close()
            raise CorruptRecordError(f"version word is {self.version}, expected {VERSION}", 0)
        self.unfinished_tail = False

    def close(self) -> None:
        if self._own and self._file:
            self._file.close()
        self._file = None
        if getattr(self, "_index", None):
            self._index.close()
        self._index = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __iter__(self) -> Iterator[Message]:
        offset, index = 4, 0
        read = self._file.read
        while True:
            header = read(HEADER.size)
            if not header:
                return
            if len(header) < HEADER.size:
                self._tail(f"file ends inside a message header ({len(header)} of 8 bytes)", offset)
                return
            count, proc_id, channel = HEADER.unpack(header)
            if count < HEADER.size:
                raise CorruptRecordError(f"message count {count} is below the 8 header bytes", offset)
            payload = read(count - HEADER.size)
            if len(payload) < count - HEADER.size:
                self._tail(f"file ends inside a message ({len(payload)} of {count - HEADER.size} payload bytes)", offset)
                return
            if (self.channel is None or channel == self.channel) and (self.proc_id is None or proc_id == self.proc_id):
                when = self._index.time_at(offset) if self._index else None
                yield Message(index, offset, proc_id, channel, payload, when)
            offset += count
            index += 1

    def _tail(self, message: str, offset: int) -> None:
        self.unfinished_tail = True
        if not self.allow_unfinished:
            raise TruncatedRecordError(message, offset)


def read_messages(path, channel: Optional[int] = None, proc_id: Optional[int] = None,
                  allow_unfinished: bool = False) -> Iterator[Message]:
    """Yields the messages of a record file; raises RecordFileError naming the offset of a bad one."""
    with RecordReader(path, channel, proc_id, allow_unfinished) as reader:
        yield from reader


def channel_samples(path, channel: int, kind: str = "u8", byteorder: str = "little",
                    proc_id: Optional[int] = None) -> Iterator:
    """Yields one channel's samples, message after message."""
    for message in read_messages(path, channel, proc_id):
        yield from message.samples(kind, byteorder)
