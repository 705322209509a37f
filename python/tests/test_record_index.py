"""The companion index PATH.idx: times of arrival joined to the messages of a record file."""

import os
import struct
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kobu import record  # noqa: E402


def record_bytes(messages):
    """A record file of (proc, channel, payload) messages, and the offset of each."""
    out, offsets = bytearray(struct.pack("<I", 2)), []
    for proc, channel, payload in messages:
        offsets.append(len(out))
        out += struct.pack("<HHI", 8 + len(payload), proc, channel) + payload
    return bytes(out), offsets


class RecordIndexTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "r.kob")
        data, self.offsets = record_bytes([(1, 0x100, b"a"), (1, 0x200, b"bc"), (1, 0x100, b"def")])
        with open(self.path, "wb") as f:
            f.write(data)

    def tearDown(self):
        self.dir.cleanup()

    def write_index(self, entries, header=(b"KOBUIDX1", 1, 0)):
        with open(self.path + ".idx", "wb") as f:
            f.write(struct.pack("<8sII", *header))
            for offset, ns in entries:
                f.write(struct.pack("<QQ", offset, ns))

    def test_times_join_by_offset_also_with_a_filter_and_gaps(self):
        # The second message has no entry; a stray entry between is passed over.
        self.write_index([(self.offsets[0], 1000), (self.offsets[1] + 1, 5), (self.offsets[2], 3000)])
        got = [(m.offset, m.time_ns) for m in record.read_messages(self.path)]
        self.assertEqual(got, [(self.offsets[0], 1000), (self.offsets[1], None), (self.offsets[2], 3000)])
        only = [m.time_ns for m in record.read_messages(self.path, channel=0x100)]
        self.assertEqual(only, [1000, 3000])
        self.assertEqual(record.read_index(self.path), [(self.offsets[0], 1000), (self.offsets[1] + 1, 5),
                                                        (self.offsets[2], 3000)])

    def test_no_index_and_bad_headers(self):
        self.assertEqual([m.time_ns for m in record.read_messages(self.path)], [None] * 3)
        for header in [(b"KOBUIDX2", 1, 0), (b"KOBUIDX1", 2, 0), (b"KOBUIDX1", 1, 7)]:
            self.write_index([(self.offsets[0], 1)], header)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                times = [m.time_ns for m in record.read_messages(self.path)]
            self.assertEqual(times, [None] * 3, header)
            self.assertTrue(any("ignored" in str(w.message) for w in caught), header)
        with open(self.path + ".idx", "wb") as f:
            f.write(b"KOBU")  # shorter than the header
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            self.assertEqual(record.read_index(self.path), [])

    def test_a_truncated_last_entry_is_left_out(self):
        self.write_index([(self.offsets[0], 1), (self.offsets[1], 2)])
        with open(self.path + ".idx", "ab") as f:
            f.write(struct.pack("<Q", self.offsets[2]))  # half an entry: a recording cut short
        self.assertEqual([m.time_ns for m in record.read_messages(self.path)], [1, 2, None])


if __name__ == "__main__":
    unittest.main()
