// The host buffer store of memory mode: one process-wide ring of chunkCount
// chunks of chunkSize bytes holding every data message in arrival order; each
// InputChannel reads it at its own position. The oldest chunk is released when
// no reader is left in it; flow is paused when writing reaches the last free
// chunk and resumed on a release.
#ifndef KOBU_CHANNELS_HOST_STORE_H
#define KOBU_CHANNELS_HOST_STORE_H

#include <cstdint>

namespace kobu {

struct StoreChunk {
    StoreChunk *next;  // the following chunk of the ring
    uint8_t *end;      // just past the last stored byte; == start when empty
    uint8_t *start;    // chunkSize bytes of storage
    uint8_t full;      // 1 once writing moved past the chunk, until released
    // The chains: for the message starting at offset o, links[o / 8] is 1 +
    // the offset of the next message of the chunk with the same channel
    // address and ProcID, or 0 while none is known (messages are at least 8
    // bytes, so each has a slot of its own). Null when it could not be had.
    uint32_t *links;
    uint32_t generation;  // counts the chunk's releases, so a stale chain is told apart
    // Where each channel address and ProcID first appears in the chunk, so a
    // reader that comes into the chunk finds the start of its chain (null
    // when it could not be had). firstsFull == generation: a pair found no
    // slot in this life of the chunk, so a pair missing may yet be there.
    struct FirstOfPair *firsts;
    uint32_t firstsFull;
};

struct FirstOfPair {
    uint32_t address;
    uint32_t ProcID;
    uint32_t offset;      // of the pair's first message in the chunk
    uint32_t generation;  // of the chunk when it was stored; another: the slot is free
};
constexpr uint32_t kFirstOfPairSlots = 4096;

extern StoreChunk *writeChunk;   // receives the next message; null without a store
extern StoreChunk *oldestChunk;  // oldest chunk that may hold unreleased data
extern uint32_t chunkCount;      // 3
extern uint32_t chunkSize;       // 250000 at load; halved on each failed build
extern uint8_t flowPaused;       // the store paused the targets' data flow

bool StoreCreate();
void StoreDestroy();
bool StoreExists();
int32_t StoreAppend(const uint8_t *message, uint32_t length);
// Reads (or skips, destination null) up to n bytes from *position onwards.
int32_t StoreRead(uint8_t **position, uint8_t *destination, int32_t n);
// The chunk holding *position, after moving a position at the end of a full
// chunk on to the next one as StoreRead does (releasing, resuming); an
// unplaced position starts at the oldest chunk. Its bytes from the position
// to its end are whole messages (none at the writer's end). Null without a
// store, for a position in no chunk, or when a due resume failed.
const StoreChunk *StoreChunkAt(uint8_t **position);
// The next message on the chain of the stored message at message, which
// lies in chunk; null while none is known. Inline: the walks of the readers
// follow it from message to message.
inline const uint8_t *StoreChainNextIn(const StoreChunk *chunk, const uint8_t *message) {
    uint32_t link = chunk->links[static_cast<uint32_t>(message - chunk->start) / 8];
    if (link == 0 || link - 1 >= static_cast<uint32_t>(chunk->end - chunk->start)) return nullptr;
    return chunk->start + (link - 1);
}
// The chain of the message starting at message (in the chunk of release
// generation `generation`): the next stored message of the same channel
// address and ProcID as it had when stored, with no such message between
// them; null when none is known, when the chunk has been released since, or
// for a position in no chunk. A ProcID retagged since does not move a
// message out of its chain.
const uint8_t *StoreChainNext(const uint8_t *message, uint32_t generation);
// Where the first message of channel address and ProcID (as stored) lies
// in chunk at or after from: that message; chunk->end when the chunk holds
// none of them so far; null when that is not known (the pair's first
// message lies before from, or the table could not hold every pair).
const uint8_t *StoreFirstOfPair(const StoreChunk *chunk, uint32_t address, uint32_t ProcID, const uint8_t *from);
// The release generation of the chunk holding position; 0 for none.
uint32_t StoreGenerationAt(const uint8_t *position);
// Read-only: the chunk holding position (unplaced: the oldest chunk); a walk
// may go on to chunk->next when the chunk is full. Nothing moves, nothing is
// released. Null without a store or for a position in no chunk.
const StoreChunk *StorePeekChunk(const uint8_t *position);
// A reader moved on from the full chunk holding position without releasing
// it (a read that defers the release to its end): releases it as StoreRead
// would have, resuming the flow when due. Anything else is left alone.
void StoreReleaseLeft(const uint8_t *position);
uint8_t *StoreOldestStart();
void StoreRetagProcessor(uint32_t ProcID);

}  // namespace kobu

#endif
