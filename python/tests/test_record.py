import io
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from kobu import record  # noqa: E402


def msg(proc, chan, payload):
    return struct.pack("<HHI", 8 + len(payload), proc, chan) + payload


GOOD = struct.pack("<I", 2) + msg(1, 0x1000, b"abcd") + msg(2, 0x2000, struct.pack("<hh", 1, -2)) + msg(1, 0x1000, b"")


class RecordReaderTest(unittest.TestCase):
    def test_messages_with_index_offset_and_fields(self):
        got = list(record.read_messages(io.BytesIO(GOOD)))
        self.assertEqual([(m.index, m.offset, m.proc_id, m.channel, m.payload) for m in got],
                         [(0, 4, 1, 0x1000, b"abcd"), (1, 16, 2, 0x2000, struct.pack("<hh", 1, -2)),
                          (2, 28, 1, 0x1000, b"")])

    def test_filters_keep_file_indexes(self):
        got = list(record.read_messages(io.BytesIO(GOOD), channel=0x1000))
        self.assertEqual([m.index for m in got], [0, 2])
        self.assertEqual([m.index for m in record.read_messages(io.BytesIO(GOOD), proc_id=2)], [1])

    def test_samples_in_either_byte_order(self):
        (m,) = record.read_messages(io.BytesIO(GOOD), channel=0x2000)
        self.assertEqual(m.samples("i16"), [1, -2])
        self.assertEqual(m.samples("i16", "big"), [256, -257])
        self.assertEqual(m.samples("u8"), [1, 0, 0xFE, 0xFF])
        self.assertEqual(record.decode_samples(struct.pack("<f", 1.5) + b"\x01", "f32"), [1.5])
        with self.assertRaises(ValueError):
            m.samples("u64")

    def test_truncated_file_names_the_offset(self):
        data = GOOD + msg(1, 0x1000, b"xyz")[:9]
        with self.assertRaises(record.TruncatedRecordError) as ctx:
            list(record.read_messages(io.BytesIO(data)))
        self.assertEqual(ctx.exception.offset, 36)
        self.assertIn("offset 36", str(ctx.exception))
        # A recording still in progress can be read up to its tail.
        reader = record.RecordReader(io.BytesIO(data), allow_unfinished=True)
        self.assertEqual(len(list(reader)), 3)
        self.assertTrue(reader.unfinished_tail)

    def test_corrupt_count_names_the_offset(self):
        with self.assertRaises(record.CorruptRecordError) as ctx:
            list(record.read_messages(io.BytesIO(GOOD + struct.pack("<HHI", 5, 1, 0x1000))))
        self.assertEqual(ctx.exception.offset, 36)

    def test_version_word_is_checked(self):
        with self.assertRaises(record.CorruptRecordError):
            record.RecordReader(io.BytesIO(struct.pack("<I", 3)))
        with self.assertRaises(record.TruncatedRecordError):
            record.RecordReader(io.BytesIO(b"\x02\x00"))

    def test_reads_a_path_and_streams_samples(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "f.kob")
            with open(path, "wb") as f:
                f.write(GOOD)
            self.assertEqual(list(record.channel_samples(path, 0x2000, "i16")), [1, -2])


if __name__ == "__main__":
    unittest.main()
