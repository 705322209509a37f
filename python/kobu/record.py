"""Streaming reader for KOBU record files.

A record file is a little-endian u32 version word (2) followed by messages,
each an 8-byte header -- u16 count (bytes of the whole message, header
included), u16 ProcID, u32 channel address -- and count - 8 payload bytes.
The reader holds one message at a time, whatever the file's size.
"""

import array
import struct
import sys
from dataclasses import dataclass
from typing import BinaryIO, Iterator, Optional, Union

VERSION = 2
HEADER = struct.Struct("<HHI")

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


class RecordReader:
    """Iterates the messages of a record file, optionally filtered by channel and ProcID."""

    def __init__(self, source: Union[str, BinaryIO], channel: Optional[int] = None, proc_id: Optional[int] = None,
                 allow_unfinished: bool = False):
        self._own = isinstance(source, (str, bytes)) or hasattr(source, "__fspath__")
        self._file = open(source, "rb") if self._own else source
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
                yield Message(index, offset, proc_id, channel, payload)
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
