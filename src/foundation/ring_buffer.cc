// RingBuffer: stored bytes run from readPtr forward, continuing at offset 0
// after the last byte of the storage. Growth re-lays the content unwrapped at
// the start of a new block of exactly the size asked for. Either offset may
// stand at the very end of the storage (== capacity); the next transfer then
// starts at offset 0.
#include "foundation/ring_buffer.h"

#include <cstring>

#include "platform/platform.h"

namespace kobu {
namespace {

// Copies n bytes starting at offset position of the storage into destination,
// continuing at the start of the storage when the end is reached. The caller
// guarantees position <= capacity and n <= capacity.
void CopyOut(const RingBuffer *ring, uint32_t position, uint8_t *destination, uint32_t n) {
    uint32_t toEnd = ring->capacity - position;
    uint32_t first = n < toEnd ? n : toEnd;
    memcpy(destination, ring->buffer + position, first);
    if (n > first) memcpy(destination + first, ring->buffer, n - first);
}

}  // namespace

// A ring with capacity bytes of storage, or null when either allocation fails
// (nothing is left allocated then).
RingBuffer *RingCreate(uint32_t capacity) {
    RingBuffer *ring = static_cast<RingBuffer *>(AllocateZero(sizeof(RingBuffer)));
    if (!ring) return nullptr;
    ring->buffer = static_cast<uint8_t *>(Allocate(capacity));
    if (!ring->buffer) {
        Release(ring);
        return nullptr;
    }
    ring->capacity = capacity;
    return ring;
}

// Frees the storage and the header; a null ring is ignored.
void RingDestroy(RingBuffer *ring) {
    if (!ring) return;
    Release(ring->buffer);
    Release(ring);
}

// Appends n bytes, first growing the storage to exactly count + n when it is
// too small. Returns n, or 0 with nothing stored when ring, source or the
// storage is missing, n is 0, count + n does not fit 32 bits or the growth fails.
uint32_t RingWrite(RingBuffer *ring, const void *source, uint32_t n) {
    if (!ring || !source || !ring->buffer || n == 0) return 0;
    if (n > UINT32_MAX - ring->count) return 0;
    uint32_t needed = ring->count + n;
    if (ring->capacity < needed && RingReserve(ring, needed) < needed) return 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(source);
    uint32_t toEnd = ring->capacity - ring->writePtr;
    uint32_t first = 0;
    if (n > toEnd) {
        first = toEnd;
        memcpy(ring->buffer + ring->writePtr, bytes, first);
        ring->writePtr = 0;
    }
    memcpy(ring->buffer + ring->writePtr, bytes + first, n - first);
    ring->writePtr += n - first;
    ring->count += n;
    return n;
}

// Copies n bytes that begin offset bytes after readPtr; the ring is unchanged.
// Returns n, or 0 with nothing copied when ring, destination or the storage
// is missing, n is 0 or fewer than offset + n bytes are stored.
uint32_t RingPeek(const RingBuffer *ring, void *destination, uint32_t offset, uint32_t n) {
    if (!ring || !destination || !ring->buffer || n == 0) return 0;
    if (offset > ring->count || n > ring->count - offset) return 0;
    uint32_t toEnd = ring->capacity - ring->readPtr;
    uint32_t position = offset < toEnd ? ring->readPtr + offset : offset - toEnd;
    CopyOut(ring, position, static_cast<uint8_t *>(destination), n);
    return n;
}

// Discards n bytes at readPtr. Returns n, or 0 with nothing discarded when
// ring or the storage is missing, n is 0 or more than count.
uint32_t RingSkip(RingBuffer *ring, uint32_t n) {
    if (!ring || !ring->buffer || n == 0 || n > ring->count) return 0;
    uint32_t toEnd = ring->capacity - ring->readPtr;
    ring->readPtr = n <= toEnd ? ring->readPtr + n : n - toEnd;
    ring->count -= n;
    return n;
}

// Takes n bytes out, all or nothing: n, or 0 with the ring unchanged.
uint32_t RingRead(RingBuffer *ring, void *destination, uint32_t n) {
    if (RingPeek(ring, destination, 0, n) != n) return 0;
    return RingSkip(ring, n);
}

// Grows the storage to exactly size bytes, the content moved unwrapped to its
// start. Returns the capacity now in force (the old one when it is already at
// least size), or 0 with the ring unchanged when ring is null or the
// allocation fails.
uint32_t RingReserve(RingBuffer *ring, uint32_t size) {
    if (!ring) return 0;
    if (ring->capacity >= size) return ring->capacity;
    uint8_t *storage = static_cast<uint8_t *>(Allocate(size));
    if (!storage) return 0;
    if (ring->count > 0) CopyOut(ring, ring->readPtr, storage, ring->count);
    Release(ring->buffer);
    ring->buffer = storage;
    ring->capacity = size;
    ring->readPtr = 0;
    ring->writePtr = ring->count;
    return size;
}


namespace {

// The storage offset where the next written byte goes.
uint32_t WriteOffset(const RingBuffer *ring) { return ring->writePtr == ring->capacity ? 0 : ring->writePtr; }

}  // namespace

// The free bytes that follow the write position without a wrap: their start,
// with their number in *length (at most the free room). Null with *length 0
// when ring or the storage is missing or the ring is full. Changes nothing.
uint8_t *RingFreeSpan(RingBuffer *ring, uint32_t *length) {
    *length = 0;
    if (!ring || !ring->buffer || ring->count >= ring->capacity) return nullptr;
    uint32_t position = WriteOffset(ring);
    uint32_t free = ring->capacity - ring->count;
    uint32_t toEnd = ring->capacity - position;
    *length = free < toEnd ? free : toEnd;
    return ring->buffer + position;
}

// Takes n bytes written at the start of RingFreeSpan's span as stored, as
// RingWrite of them would. Returns n, or 0 with nothing changed when ring or
// the storage is missing, n is 0 or more than that span holds.
uint32_t RingCommitWrite(RingBuffer *ring, uint32_t n) {
    uint32_t length = 0;
    if (n == 0 || !RingFreeSpan(ring, &length) || n > length) return 0;
    ring->writePtr = WriteOffset(ring) + n;
    ring->count += n;
    return n;
}

// The n stored bytes that begin offset bytes after readPtr, in place, when
// they lie in one piece of the storage; null when they wrap around its end,
// when ring or the storage is missing, n is 0 or fewer than offset + n bytes
// are stored (RingPeek copies them in every case).
const uint8_t *RingStoredSpan(const RingBuffer *ring, uint32_t offset, uint32_t n) {
    if (!ring || !ring->buffer || n == 0) return nullptr;
    if (offset > ring->count || n > ring->count - offset) return nullptr;
    uint32_t toEnd = ring->capacity - ring->readPtr;
    uint32_t position = offset < toEnd ? ring->readPtr + offset : offset - toEnd;
    if (n > ring->capacity - position) return nullptr;
    return ring->buffer + position;
}

}  // namespace kobu
