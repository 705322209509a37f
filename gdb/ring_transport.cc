// ring_transport.cc - the host's side of the firmware's up and down rings.
#include "ring_transport.h"

#include <cstring>

static uint32_t Pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Reads a ring's write and read offsets; 1 when either is out of range.
static int ReadOffsets(TargetMemory *m, const RingInfo &ring, bool big, uint32_t *write, uint32_t *read) {
    uint8_t h[RING_HEADER_BYTES];
    int rc = MemRead(m, ring.header, h, sizeof h);
    if (rc != 0) return rc;
    *write = LoadTargetWord(h + RING_WRITE, big);
    *read = LoadTargetWord(h + RING_READ, big);
    if (*write >= ring.size || *read >= ring.size || *write % 4 != 0 || *read % 4 != 0) return 1;
    return 0;
}

// Copies n bytes of the ring from offset at, wrapping at its end.
static int ReadWrapped(TargetMemory *m, const RingInfo &ring, uint32_t at, uint8_t *out, uint32_t n) {
    uint32_t first = ring.size - at < n ? ring.size - at : n;
    int rc = MemRead(m, ring.buffer + at, out, first);
    if (rc == 0 && first < n) rc = MemRead(m, ring.buffer, out + first, n - first);
    return rc;
}

static int WriteWrapped(TargetMemory *m, const RingInfo &ring, uint32_t at, const uint8_t *data, uint32_t n) {
    uint32_t first = ring.size - at < n ? ring.size - at : n;
    int rc = MemWriteBytes(m, ring.buffer + at, data, first);
    if (rc == 0 && first < n) rc = MemWriteBytes(m, ring.buffer, data + first, n - first);
    return rc;
}

static uint32_t RecordLength(const uint8_t *p, const RecordFormat &f) {
    uint32_t count;
    if (f.countWidth == 4) {
        count = LoadTargetWord(p, f.bigEndian);
    } else {
        count = f.bigEndian ? (uint32_t)p[0] << 8 | p[1] : (uint32_t)p[1] << 8 | p[0];
    }
    uint64_t bytes = (uint64_t)count * f.unit;
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)bytes;
}

int DrainUpRing(TargetMemory *m, const RingInfo &ring, const RecordFormat &format, std::vector<uint8_t> &scratch,
                RecordSink sink, void *context, DrainResult *result) {
    *result = DrainResult{};
    uint32_t write = 0, read = 0;
    int rc = ReadOffsets(m, ring, format.bigEndian, &write, &read);
    if (rc < 0) return rc;
    if (rc == 1) {
        // Offsets that make no sense: nothing in the ring can be trusted.
        // A sound write offset is where the reader starts again.
        result->broken = true;
        if (write >= ring.size || write % 4 != 0) return 0;
        uint8_t word[4];
        StoreTargetWord(word, write, format.bigEndian);
        return MemWriteBytes(m, ring.header + RING_READ, word, 4);
    }
    uint32_t used = (write + ring.size - read) % ring.size;
    result->used = used;
    if (used == 0) return 0;
    if (scratch.size() < used) scratch.resize(ring.size);
    rc = ReadWrapped(m, ring, read, scratch.data(), used);
    if (rc != 0) return rc;
    uint32_t pos = 0;
    while (pos < used) {
        uint32_t length = used - pos >= format.countWidth ? RecordLength(scratch.data() + pos, format) : 0;
        if (length < 8 || length > format.maxMessage || Pad4(length) > used - pos) {
            result->broken = true;
            pos = used;
            break;
        }
        if (!sink(scratch.data() + pos, length, context)) break;
        ++result->records;
        pos += Pad4(length);
    }
    result->taken = pos;
    if (pos == 0) return 0;
    uint8_t word[4];
    StoreTargetWord(word, (read + pos) % ring.size, format.bigEndian);
    return MemWriteBytes(m, ring.header + RING_READ, word, 4);
}

int PutDownRing(TargetMemory *m, const RingInfo &ring, bool big, uint32_t chan, uint32_t notify, bool partial,
                const uint8_t *data, uint32_t length, std::vector<uint8_t> &scratch) {
    if (length > 0x7FFFFFFFu - 16) return 1;
    uint32_t write = 0, read = 0;
    int rc = ReadOffsets(m, ring, big, &write, &read);
    if (rc < 0) return rc;
    if (rc == 1) {
        // The write offset is ours: one out of range starts again where the
        // target reads (the ring is then empty). A bad read offset is the
        // target's to mend; until then nothing goes in.
        if (read >= ring.size || read % 4 != 0) return 1;
        write = read;
    }
    uint32_t total = 16 + length, padded = Pad4(total);
    uint32_t used = (write + ring.size - read) % ring.size;
    if (used + padded > ring.size - 4) return 1;
    scratch.resize(padded);
    StoreTargetWord(scratch.data(), total, big);
    StoreTargetWord(scratch.data() + 4, chan, big);
    StoreTargetWord(scratch.data() + 8, notify, big);
    StoreTargetWord(scratch.data() + 12, length | (partial ? 0x80000000u : 0), big);
    std::memcpy(scratch.data() + 16, data, length);
    std::memset(scratch.data() + total, 0, padded - total);
    rc = WriteWrapped(m, ring, write, scratch.data(), padded);
    if (rc != 0) return rc;
    uint8_t word[4];
    StoreTargetWord(word, (write + padded) % ring.size, big);
    return MemWriteBytes(m, ring.header + RING_WRITE, word, 4);
}
