// RingBuffer: a circular byte buffer whose storage grows on demand to exactly
// the size asked for and never shrinks. Transfers are at most two copies.
#ifndef KOBU_FOUNDATION_RING_BUFFER_H
#define KOBU_FOUNDATION_RING_BUFFER_H

#include <cstdint>

namespace kobu {

struct RingBuffer {
    uint8_t *buffer;    // the storage, owned by the ring
    uint32_t capacity;  // size of the storage in bytes
    uint32_t count;     // bytes stored
    uint32_t readPtr;   // offset of the oldest stored byte
    uint32_t writePtr;  // offset where the next byte goes
};

RingBuffer *RingCreate(uint32_t capacity);
void RingDestroy(RingBuffer *ring);
uint32_t RingWrite(RingBuffer *ring, const void *source, uint32_t n);
uint32_t RingPeek(const RingBuffer *ring, void *destination, uint32_t offset, uint32_t n);
uint32_t RingSkip(RingBuffer *ring, uint32_t n);
uint32_t RingRead(RingBuffer *ring, void *destination, uint32_t n);
uint32_t RingReserve(RingBuffer *ring, uint32_t size);
// Inline: the parsers ask for them several times per message.
inline uint32_t RingCount(const RingBuffer *ring) { return ring ? ring->count : 0; }
inline uint32_t RingCapacity(const RingBuffer *ring) { return ring ? ring->capacity : 0; }
// In-place access, so that producers and parsers need no copy of their own.
uint8_t *RingFreeSpan(RingBuffer *ring, uint32_t *length);
uint32_t RingCommitWrite(RingBuffer *ring, uint32_t n);
const uint8_t *RingStoredSpan(const RingBuffer *ring, uint32_t offset, uint32_t n);

}  // namespace kobu

#endif
