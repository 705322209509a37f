// RingBuffer: wrapped writes and reads, exact-fit peeks, growth to exactly
// the size needed and failed growth.
#include "foundation/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace kobu {
namespace {

// Drives a byte ring through writes, peeks, reads, skips, growth and direct access to its storage,
// checking the bytes that come out as well as the readPtr, writePtr and buffer fields. The source
// bytes count up from 1, so a value shows its place in the input: kBytes + 8 starts with 9.
// Several tests start from WrappedAtEnd and add bytes that land at the start of the storage.
// Contents then peeks at what is stored, which consumes nothing.
const uint8_t kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A ring of capacity 8 holding bytes 7, 8 at positions 6 and 7.
RingBuffer *WrappedAtEnd() {
    // The write fills the storage and the skip drops bytes 1 to 6, which leaves two bytes stored
    // and the write position at the very end.
    RingBuffer *ring = RingCreate(8);
    EXPECT_EQ(RingWrite(ring, kBytes, 8), 8u);
    EXPECT_EQ(RingSkip(ring, 6), 6u);
    return ring;
}

std::vector<uint8_t> Contents(const RingBuffer *ring) {
    std::vector<uint8_t> out(RingCount(ring));
    // An empty ring is not peeked, because data() of an empty vector may be null.
    if (!out.empty()) {
        EXPECT_EQ(RingPeek(ring, out.data(), 0, RingCount(ring)), RingCount(ring));
    }
    return out;
}

TEST(RingBuffer, WriteAfterTheEndContinuesAtTheStart) {
    RingBuffer *ring = WrappedAtEnd();
    EXPECT_EQ(ring->readPtr, 6u);
    // 2 stored plus 4 new make 6, which fits into 8, so the bytes go to positions 0 to 3 and the
    // ring does not grow.
    EXPECT_EQ(RingWrite(ring, kBytes + 8, 4), 4u);  // 9..12
    EXPECT_EQ(RingCount(ring), 6u);
    EXPECT_EQ(RingCapacity(ring), 8u);
    EXPECT_EQ(std::vector<uint8_t>(ring->buffer, ring->buffer + 4), (std::vector<uint8_t>{9, 10, 11, 12}));
    EXPECT_EQ(ring->writePtr, 4u);
    EXPECT_EQ(Contents(ring), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
    RingDestroy(ring);
}

TEST(RingBuffer, WriteSplitAcrossTheEnd) {
    RingBuffer *ring = RingCreate(8);
    RingWrite(ring, kBytes, 6);
    // Leaves only byte 6, at position 5, with the write position at 6, so that the next write has
    // just two places before the end.
    RingSkip(ring, 5);
    EXPECT_EQ(RingWrite(ring, kBytes + 6, 5), 5u);  // 2 bytes at 6..7, 3 at 0..2
    EXPECT_EQ(ring->writePtr, 3u);
    uint8_t out[6] = {};
    EXPECT_EQ(RingRead(ring, out, 6), 6u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(RingCount(ring), 0u);
    // The read takes positions 5 to 7 and then 0 to 2, so both positions meet at 3. They would
    // also meet in a full ring, so the count is what proves it empty.
    EXPECT_EQ(ring->readPtr, ring->writePtr);
    RingDestroy(ring);
}

TEST(RingBuffer, PeekAtOffsetsAcrossTheWrap) {
    RingBuffer *ring = WrappedAtEnd();
    RingWrite(ring, kBytes + 8, 4);  // stored 7 8 | 9 10 11 12
    struct Case { uint32_t offset, n, result; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {0, 6, 6, {7, 8, 9, 10, 11, 12}},  // exact fit from the start
        {1, 2, 2, {8, 9}},                 // straddles the end of the storage
        {2, 4, 4, {9, 10, 11, 12}},        // begins past the end; offset + n == count
        {2, 5, 0, {}},                     // one byte more than stored
        {7, 0, 0, {}},
        {0, 0, 0, {}},
    };
    for (const Case &k : cases) {
        uint8_t out[8];
        // The fill value does not occur in kBytes, so an untouched first byte shows that a refused
        // peek wrote nothing.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(RingPeek(ring, out, k.offset, k.n), k.result) << k.offset << "+" << k.n;
        EXPECT_EQ(std::vector<uint8_t>(out, out + k.bytes.size()), k.bytes);
        if (k.result == 0) {
            EXPECT_EQ(out[0], 0xEE);
        }
    }
    EXPECT_EQ(RingCount(ring), 6u);
    // Peeks move nothing, whether they succeed or are refused.
    EXPECT_EQ(ring->readPtr, 6u);
    RingDestroy(ring);
}

TEST(RingBuffer, ReadAndSkipAreAllOrNothing) {
    RingBuffer *ring = RingCreate(4);
    RingWrite(ring, kBytes, 3);
    uint8_t out[4] = {};
    // Asking for 4 bytes when 3 are stored gives 0, not a partial 3, and leaves both the ring and
    // the output buffer as they were.
    EXPECT_EQ(RingRead(ring, out, 4), 0u);
    EXPECT_EQ(RingSkip(ring, 4), 0u);
    EXPECT_EQ(RingCount(ring), 3u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(RingRead(ring, out, 3), 3u);
    EXPECT_EQ(RingCount(ring), 0u);
    RingDestroy(ring);
}

TEST(RingBuffer, ReserveUnwrapsTheContent) {
    RingBuffer *ring = WrappedAtEnd();
    RingWrite(ring, kBytes + 8, 4);
    EXPECT_EQ(RingReserve(ring, 8), 8u);  // not above capacity: unchanged
    EXPECT_EQ(ring->readPtr, 6u);
    // Growing moves the content to the front in reading order: 7 and 8 from positions 6 and 7 come
    // first, then 9 to 12 from positions 0 to 3. Reading therefore restarts at 0 and writing goes
    // on at 6.
    EXPECT_EQ(RingReserve(ring, 10), 10u);
    EXPECT_EQ(RingCapacity(ring), 10u);
    EXPECT_EQ(ring->readPtr, 0u);
    EXPECT_EQ(ring->writePtr, 6u);
    EXPECT_EQ(std::vector<uint8_t>(ring->buffer, ring->buffer + 6), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
    RingDestroy(ring);
}

TEST(RingBuffer, OverfullWriteGrowsToExactlyCountPlusN) {
    RingBuffer *ring = WrappedAtEnd();  // 2 stored, capacity 8
    // 2 stored plus 9 new need 11 places, and the ring grows to just that, not to a rounded or
    // doubled size.
    EXPECT_EQ(RingWrite(ring, kBytes, 9), 9u);
    EXPECT_EQ(RingCapacity(ring), 11u);
    EXPECT_EQ(Contents(ring), (std::vector<uint8_t>{7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    RingDestroy(ring);
}

void *FailingAllocate(size_t) { return nullptr; }

TEST(RingBuffer, FailedGrowthStoresNothing) {
    RingBuffer *ring = WrappedAtEnd();
    RingWrite(ring, kBytes + 8, 4);
    gPlatform.allocate = FailingAllocate;
    // 6 stored plus 3 new exceed 8, so the ring has to grow. When that fails the whole write is
    // refused, although two bytes would still have fitted.
    EXPECT_EQ(RingWrite(ring, kBytes, 3), 0u);
    EXPECT_EQ(RingReserve(ring, 100), 0u);
    gPlatform.allocate = kDefaultPlatform.allocate;
    EXPECT_EQ(RingCapacity(ring), 8u);
    EXPECT_EQ(ring->readPtr, 6u);
    EXPECT_EQ(ring->writePtr, 4u);
    EXPECT_EQ(Contents(ring), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
    RingDestroy(ring);
}

int gAllocations = 0;
// The counter goes up before the comparison, so the first call succeeds, the second returns null
// and later ones succeed again.
void *SecondAllocationFails(size_t n) { return ++gAllocations == 2 ? nullptr : kDefaultPlatform.allocate(n); }
int gReleases = 0;
void CountingRelease(void *p) {
    gReleases++;
    kDefaultPlatform.release(p);
}

TEST(RingBuffer, CreateFreesTheHeaderWhenStorageFails) {
    gPlatform.allocate = SecondAllocationFails;
    gPlatform.release = CountingRelease;
    EXPECT_EQ(RingCreate(16), nullptr);
    // The only release is that of the header, which was allocated before the storage.
    EXPECT_EQ(gReleases, 1);
}

TEST(RingBuffer, MissingArgumentsDoNothing) {
    RingBuffer *ring = RingCreate(4);
    uint8_t out[4];
    // The null-argument calls that take an amount pass a non-zero one, so the 0 they return comes
    // from the missing argument.
    EXPECT_EQ(RingWrite(nullptr, kBytes, 1), 0u);
    EXPECT_EQ(RingWrite(ring, nullptr, 1), 0u);
    EXPECT_EQ(RingWrite(ring, kBytes, 0), 0u);
    EXPECT_EQ(RingPeek(nullptr, out, 0, 1), 0u);
    EXPECT_EQ(RingRead(ring, nullptr, 1), 0u);
    EXPECT_EQ(RingSkip(nullptr, 1), 0u);
    EXPECT_EQ(RingReserve(nullptr, 8), 0u);
    EXPECT_EQ(RingCount(nullptr), 0u);
    EXPECT_EQ(RingCapacity(nullptr), 0u);
    RingDestroy(nullptr);
    EXPECT_EQ(RingCount(ring), 0u);
    RingDestroy(ring);
}

// Writing through the free span and committing leaves the ring exactly as
// RingWrite of the same bytes does, in every layout of the free room.
TEST(RingBuffer, FreeSpanAndCommitMatchRingWrite) {
    struct Case {
        const char *layout;
        uint32_t written, skipped;  // the ring's history before the write
        uint32_t spanStart, spanLength;
    } cases[] = {
        {"empty", 0, 0, 0, 8},
        {"free room up to the end", 3, 1, 3, 5},
        {"write position at the very end", 8, 6, 0, 6},
        {"free room between write and read", 10, 6, 2, 4},
        {"full", 8, 0, 0, 0},
    };
    for (const Case &c : cases) {
        RingBuffer *viaSpan = RingCreate(8);
        RingBuffer *viaWrite = RingCreate(8);
        for (RingBuffer *ring : {viaSpan, viaWrite}) {
            // The first write stops at the capacity so that the ring does not grow. For 10 written
            // and 6 skipped, 8 bytes go in, 6 are dropped and 2 more land at 0 and 1, which leaves
            // 2 to 5 free.
            uint32_t first = c.written < 8 ? c.written : 8;
            if (first > 0) RingWrite(ring, kBytes, first);
            if (c.skipped > 0) RingSkip(ring, c.skipped);
            if (c.written > first) RingWrite(ring, kBytes + first, c.written - first);
        }
        // Starts at a value no case expects, so the full ring shows that the length is set to 0
        // along with the null span.
        uint32_t length = 99;
        uint8_t *span = RingFreeSpan(viaSpan, &length);
        EXPECT_EQ(length, c.spanLength) << c.layout;
        if (c.spanLength == 0) {
            EXPECT_EQ(span, nullptr) << c.layout;
            EXPECT_EQ(RingCommitWrite(viaSpan, 1), 0u) << c.layout;
        } else {
            EXPECT_EQ(span, viaSpan->buffer + c.spanStart) << c.layout;
            // A commit is limited by the span, not by all the free room. With 3 written and 1
            // skipped, 6 bytes are free but only 5 lie before the end, so committing 6 is refused.
            EXPECT_EQ(RingCommitWrite(viaSpan, length + 1), 0u) << c.layout;
            std::memcpy(span, kBytes, length);
            // The copied bytes count as stored only from here on; the copy itself changes no
            // position.
            EXPECT_EQ(RingCommitWrite(viaSpan, length), length) << c.layout;
            RingWrite(viaWrite, kBytes, length);
        }
        EXPECT_EQ(Contents(viaSpan), Contents(viaWrite)) << c.layout;
        // Compared modulo the capacity because a write position at the end may stand as 8 or as 0,
        // which mean the same place.
        EXPECT_EQ(viaSpan->writePtr % 8, viaWrite->writePtr % 8) << c.layout;
        EXPECT_EQ(RingCount(viaSpan), RingCount(viaWrite)) << c.layout;
        RingDestroy(viaSpan);
        RingDestroy(viaWrite);
    }
}

// Stored bytes are handed out in place only when they lie in one piece.
TEST(RingBuffer, StoredSpanOnlyForBytesInOnePiece) {
    RingBuffer *ring = WrappedAtEnd();
    RingWrite(ring, kBytes + 8, 4);  // 7 8 | 9 10 11 12
    struct Case {
        uint32_t offset, n;
        int at;  // storage offset of the span, -1 for none
    } cases[] = {{0, 2, 6}, {0, 3, -1}, {1, 2, -1}, {2, 4, 0}, {3, 3, 1}, {4, 3, -1}, {0, 0, -1}, {6, 1, -1}};
    for (const Case &c : cases) {
        // Offsets 0 and 1 lie at storage 6 and 7, offsets 2 to 5 at 0 to 3. So 3 bytes from offset
        // 0 cross the end and give null, while 3 bytes from offset 3 are found at storage 1.
        const uint8_t *span = RingStoredSpan(ring, c.offset, c.n);
        if (c.at < 0) {
            EXPECT_EQ(span, nullptr) << c.offset << "+" << c.n;
        } else {
            EXPECT_EQ(span, ring->buffer + c.at) << c.offset << "+" << c.n;
        }
    }
    EXPECT_EQ(RingStoredSpan(nullptr, 0, 1), nullptr);
    // Any non-zero start will do: it shows that the length is cleared even without a ring.
    uint32_t length = 7;
    EXPECT_EQ(RingFreeSpan(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);
    RingDestroy(ring);
}

}  // namespace
}  // namespace kobu
