// The host buffer store: a ring of chunkCount chunks holding whole messages
// back to back in arrival order. Writing never enters a chunk that still holds
// unreleased data, so reading the chunks from oldestChunk to writeChunk always
// gives the messages in the order they came.
#include "channels/host_store.h"

#include <cstring>

#include "channels/channel_registry.h"
#include "control/errors.h"
#include "foundation/list.h"
#include "foundation/ring_buffer.h"
#include "platform/platform.h"
#include "processors/family_ops.h"
#include "protocol/byte_order.h"

namespace kobu {

StoreChunk *writeChunk = nullptr;
StoreChunk *oldestChunk = nullptr;
uint32_t chunkCount = 3;
uint32_t chunkSize = 250000;
uint8_t flowPaused = 0;

namespace {

constexpr uint32_t kBuildAttempts = 10;

// Release generations are numbered across all chunks and stores, so that a
// chunk made anew at a freed one's address is never taken for it.
uint32_t chunkGenerations = 0;
constexpr uint32_t kHeaderBytes = 8;
constexpr uint16_t kRetaggedProcID = 65535;
constexpr uint32_t kPauseFlow = 0;
constexpr uint32_t kResumeFlow = 1;

void FreeChunk(StoreChunk *chunk) {
    Release(chunk->links);
    Release(chunk->firsts);
    Release(chunk->start);
    Release(chunk);
}

// Frees the first `made` chunks of a chain linked by next.
void FreeChain(StoreChunk *first, uint32_t made) {
    for (uint32_t i = 0; i < made; ++i) {
        StoreChunk *next = first->next;
        FreeChunk(first);
        first = next;
    }
}

// One attempt at the ring: chunkCount empty chunks of chunkSize bytes linked
// in a circle. Null when any allocation fails; nothing is left allocated then.
StoreChunk *BuildRing() {
    StoreChunk *first = nullptr;
    StoreChunk *last = nullptr;
    uint32_t made = 0;
    for (; made < chunkCount; ++made) {
        StoreChunk *chunk = static_cast<StoreChunk *>(AllocateZero(sizeof(StoreChunk)));
        uint8_t *storage = chunk ? static_cast<uint8_t *>(Allocate(chunkSize)) : nullptr;
        if (!storage) {
            Release(chunk);
            FreeChain(first, made);
            return nullptr;
        }
        chunk->start = storage;
        chunk->end = storage;
        // Without its chains a chunk is only read more slowly.
        chunk->links = static_cast<uint32_t *>(Allocate((chunkSize / 8 + 1) * sizeof(uint32_t)));
        chunk->firsts = static_cast<FirstOfPair *>(AllocateZero(kFirstOfPairSlots * sizeof(FirstOfPair)));
        chunk->firstsFull = 0;
        chunk->generation = ++chunkGenerations;
        chunk->full = 0;
        chunk->next = nullptr;
        if (last) {
            last->next = chunk;
        } else {
            first = chunk;
        }
        last = chunk;
    }
    if (last) last->next = first;
    return first;
}

// Every InputChannel starts reading the new store at its first chunk; bytes
// it pulled from an earlier store and has not parsed yet would frame the new
// store's bytes wrongly, so they are dropped (queued messages stay).
void PlaceReaders(StoreChunk *first) {
    if (!InputRegistry) return;
    for (void *e = ListFirst(InputRegistry); e; e = ListNext(InputRegistry, e)) {
        InputChannel *channel = static_cast<InputChannel *>(e);
        channel->storePos = first->start;
        if (channel->ring) RingSkip(channel->ring, RingCount(channel->ring));
    }
}

bool Within(const uint8_t *p, const StoreChunk *chunk) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<uintptr_t>(chunk->start) <= at && at <= reinterpret_cast<uintptr_t>(chunk->end);
}

// The chunk holding position, searched from the oldest chunk; null for none.
StoreChunk *ChunkHolding(const uint8_t *position) {
    // Readers that keep up are in the chunk being written; chunks never overlap.
    if (writeChunk && Within(position, writeChunk)) return writeChunk;
    StoreChunk *chunk = oldestChunk;
    for (uint32_t i = 0; i < chunkCount && chunk; ++i, chunk = chunk->next) {
        if (Within(position, chunk)) return chunk;
    }
    return nullptr;
}

bool AnyReaderIn(const StoreChunk *chunk) {
    if (!InputRegistry) return false;
    for (void *e = ListFirst(InputRegistry); e; e = ListNext(InputRegistry, e)) {
        const InputChannel *channel = static_cast<const InputChannel *>(e);
        if (channel->storePos && Within(channel->storePos, chunk)) return true;
    }
    return false;
}

// Set when a release could not move the queued messages out of its chunk:
// the chunk was left by every reader, so only a later crossing can retry it.
uint8_t releaseRefused = 0;

// Releases chunk when it is the oldest one and no reader is left in it. The
// messages channels have queued from it move out first; when they cannot (a
// ring that cannot grow), the chunk stays, and a later crossing tries again.
bool ReleaseIfLeft(StoreChunk *chunk) {
    if (chunk != oldestChunk || AnyReaderIn(chunk)) return false;
    if (!MovePayloadsOutOfChunk(chunk->start, chunk->end)) {
        releaseRefused = 1;
        return false;
    }
    chunk->full = 0;
    chunk->end = chunk->start;
    chunk->generation = ++chunkGenerations;
    oldestChunk = chunk->next;
    return true;
}

// Asks the targets to pause when writing has moved onto the last free chunk.
void PauseFlow() {
    if (BroadcastFlow(kPauseFlow) == 0) {
        flowPaused = 1;
        ReportError(kCategoryDataFlow, FlowPaused);
    } else {
        ReportError(kCategoryDataFlow, PauseFailed);
    }
}

// Asks the targets to resume; false when that failed (flowPaused stays set,
// so the next release tries again).
bool ResumeFlow() {
    if (BroadcastFlow(kResumeFlow) == 0) {
        flowPaused = 0;
        ReportError(kCategoryDataFlow, FlowResumed);
        return true;
    }
    ReportError(kCategoryDataFlow, ResumeFailed);
    return false;
}

// Moves a position at the end of the full chunk on to the next chunk and
// releases the chunk when no reader is left in it (after a refused release,
// the oldest chunks are tried again first); false when a resume that was due
// failed.
bool CrossChunk(uint8_t **position, StoreChunk *chunk) {
    *position = chunk->next->start;
    bool released = false;
    if (releaseRefused) {
        releaseRefused = 0;
        while (oldestChunk != chunk && oldestChunk->full == 1 && ReleaseIfLeft(oldestChunk)) released = true;
    }
    if (ReleaseIfLeft(chunk)) released = true;
    return !(released && flowPaused == 1 && !ResumeFlow());
}

// The last message of each channel address and ProcID in the chunk being
// written, in an open-addressed table probed a few slots from a hash of the
// two. A slot of another chunk generation is free. When every probed slot is
// taken by other pairs, the first is taken over: that pair's chain simply
// ends there (its readers then walk).
constexpr uint32_t kChainSlots = 4096;
constexpr uint32_t kChainProbes = 4;
struct ChainSlot {
    uint32_t address;
    uint32_t ProcID;
    uint32_t offset;      // of the pair's last message
    uint32_t generation;  // of the chunk written when it was stored; 0 = empty
};
ChainSlot chainSlots[kChainSlots];

// The slot of a channel address and ProcID in the tables of chains and of
// first messages (the caller masks it to the table's size).
uint32_t PairHash(uint32_t address, uint32_t ProcID) { return ((address * 0x9E3779B1u) ^ (ProcID * 0x85EBCA77u)) >> 12; }

// Notes offset as the pair's first message in chunk unless the pair has one
// there already (its chain slot may have been taken over by another pair).
void NoteFirstOfPair(StoreChunk *chunk, uint32_t address, uint32_t pid, uint32_t offset, uint32_t hash) {
    if (!chunk->firsts) return;
    FirstOfPair *free = nullptr;
    for (uint32_t probe = 0; probe < kChainProbes; ++probe) {
        FirstOfPair &slot = chunk->firsts[(hash + probe) & (kFirstOfPairSlots - 1)];
        if (slot.generation != chunk->generation) {
            if (!free) free = &slot;
            continue;
        }
        if (slot.address == address && slot.ProcID == pid) return;
    }
    if (free) {
        *free = FirstOfPair{address, pid, offset, chunk->generation};
    } else {
        chunk->firstsFull = chunk->generation;
    }
}

// Links the message just stored at offset of the chunk being written to the
// one before it of the same pair.
void LinkStoredMessage(uint32_t offset, const uint8_t *message) {
    StoreChunk *chunk = writeChunk;
    if (!chunk->links) return;
    chunk->links[offset / 8] = 0;
    uint32_t address = LoadU32(message + 4);
    uint32_t pid = LoadU16(message + 2);
    uint32_t hash = PairHash(address, pid);
    ChainSlot *free = nullptr;
    for (uint32_t probe = 0; probe < kChainProbes; ++probe) {
        ChainSlot &slot = chainSlots[(hash + probe) & (kChainSlots - 1)];
        if (slot.generation != chunk->generation) {
            if (!free) free = &slot;
            continue;
        }
        if (slot.address == address && slot.ProcID == pid) {
            chunk->links[slot.offset / 8] = offset + 1;
            slot.offset = offset;
            return;
        }
    }
    if (!free) free = &chainSlots[hash & (kChainSlots - 1)];
    *free = ChainSlot{address, pid, offset, chunk->generation};
    NoteFirstOfPair(chunk, address, pid, offset, hash);
}

void Transfer(uint8_t *destination, int32_t at, const uint8_t *source, int32_t n) {
    if (destination && n > 0) memcpy(destination + at, source, static_cast<size_t>(n));
}

}  // namespace

// Builds the ring when there is none: up to 10 attempts, halving chunkSize
// after each failed one (the size stays reduced). False when the ring existed
// already or no attempt succeeded; nothing is changed but chunkSize then.
bool StoreCreate() {
    if (StoreExists()) return false;
    for (uint32_t attempt = 0; attempt < kBuildAttempts; ++attempt) {
        StoreChunk *first = BuildRing();
        if (first) {
            writeChunk = first;
            oldestChunk = first;
            PlaceReaders(first);
            return true;
        }
        chunkSize >>= 1;
    }
    return false;
}

// Frees every chunk. Reader positions are left as they are; StoreRead ignores
// them while there is no store and StoreCreate places them anew.
void StoreDestroy() {
    if (!writeChunk) return;
    MovePayloadsOutOfStore();
    FreeChain(writeChunk, chunkCount);
    writeChunk = nullptr;
    oldestChunk = nullptr;
}

bool StoreExists() { return writeChunk != nullptr; }

// Appends a whole message: length, or -1 when it is lost. Without a store
// nothing is touched. A message no chunk can hold reports 11. When the message
// does not fit with a byte to spare, writing moves to the next chunk; when
// that one still holds unreleased data (every chunk is full) the message is
// lost with 17 and writeChunk stays where it is.
int32_t StoreAppend(const uint8_t *message, uint32_t length) {
    if (!writeChunk) return -1;
    if (length >= chunkSize) {
        ReportError(kCategoryDataFlow, MessageTooLarge);
        return -1;
    }
    uint32_t used = static_cast<uint32_t>(writeChunk->end - writeChunk->start);
    if (length >= chunkSize - used) {
        if (writeChunk->next->full) {
            ReportError(kCategoryDataFlow, HostBuffersFull);
            return -1;
        }
        writeChunk->full = 1;
        writeChunk = writeChunk->next;
        if (writeChunk->next->full) PauseFlow();
    }
    if (length > 0) memcpy(writeChunk->end, message, length);
    if (length >= kHeaderBytes) LinkStoredMessage(static_cast<uint32_t>(writeChunk->end - writeChunk->start), message);
    writeChunk->end += length;
    return static_cast<int32_t>(length);
}

// Reads (or skips, destination null) up to n bytes from *position onwards
// and moves the position; an unplaced position starts at the oldest chunk.
// Leaving the oldest chunk releases it when no reader is left in it, and a
// release while the flow is paused resumes it. Returns the bytes transferred:
// 0 without a store, for a position in no chunk, or at the writer's end; a
// failed resume ends the read early with what was transferred so far.
int32_t StoreRead(uint8_t **position, uint8_t *destination, int32_t n) {
    if (!position || !StoreExists()) return 0;
    if (!*position) *position = oldestChunk->start;
    int32_t total = 0;
    while (total < n) {
        StoreChunk *chunk = ChunkHolding(*position);
        if (!chunk) return total;
        int32_t avail = static_cast<int32_t>(chunk->end - *position);
        int32_t want = n - total;
        if (want <= avail) {
            Transfer(destination, total, *position, want);
            *position += want;
            return total + want;
        }
        Transfer(destination, total, *position, avail);
        *position += avail;
        total += avail;
        if (chunk->full != 1) return total;  // caught up with the writer
        if (!CrossChunk(position, chunk)) return total;
    }
    return total;
}

const StoreChunk *StoreChunkAt(uint8_t **position) {
    if (!position || !StoreExists()) return nullptr;
    if (!*position) *position = oldestChunk->start;
    for (;;) {
        StoreChunk *chunk = ChunkHolding(*position);
        if (!chunk) return nullptr;
        if (*position < chunk->end) return chunk;
        if (chunk->full != 1) return chunk;  // at the writer's end
        if (!CrossChunk(position, chunk)) return nullptr;
    }
}

// The bytes from position to the writer's end when position lies in the
// chunk being written, found as StoreRead finds it; 0 without a store, for an
// unplaced position or one in an older chunk. Those bytes are contiguous, and
// taking no more than them moves no chunk, releases nothing and resumes nothing.
const StoreChunk *StorePeekChunk(const uint8_t *position) {
    if (!StoreExists()) return nullptr;
    return ChunkHolding(position ? position : oldestChunk->start);
}

void StoreReleaseLeft(const uint8_t *position) {
    StoreChunk *chunk = ChunkHolding(position);
    if (chunk && chunk->full == 1 && ReleaseIfLeft(chunk) && flowPaused == 1) ResumeFlow();
}

const uint8_t *StoreChainNext(const uint8_t *message, uint32_t generation) {
    if (!StoreExists()) return nullptr;
    StoreChunk *chunk = ChunkHolding(message);
    if (!chunk || !chunk->links || chunk->generation != generation || message >= chunk->end) return nullptr;
    return StoreChainNextIn(chunk, message);
}

const uint8_t *StoreFirstOfPair(const StoreChunk *chunk, uint32_t address, uint32_t ProcID, const uint8_t *from) {
    if (!chunk->firsts || !chunk->links) return nullptr;
    uint32_t hash = PairHash(address, ProcID);
    for (uint32_t probe = 0; probe < kChainProbes; ++probe) {
        const FirstOfPair &slot = chunk->firsts[(hash + probe) & (kFirstOfPairSlots - 1)];
        if (slot.generation == chunk->generation && slot.address == address && slot.ProcID == ProcID) {
            const uint8_t *first = chunk->start + slot.offset;
            return first >= from && first < chunk->end ? first : nullptr;
        }
    }
    return chunk->firstsFull == chunk->generation ? nullptr : chunk->end;
}

uint32_t StoreGenerationAt(const uint8_t *position) {
    if (!StoreExists() || !position) return 0;
    StoreChunk *chunk = ChunkHolding(position);
    return chunk ? chunk->generation : 0;
}

uint8_t *StoreOldestStart() { return oldestChunk ? oldestChunk->start : nullptr; }

// Marks every stored message of ProcID as belonging to no processor (65535),
// from the oldest chunk up to the chunk being written. A malformed count
// ends the walk of its chunk rather than running past the stored bytes.
void StoreRetagProcessor(uint32_t ProcID) {
    StoreChunk *chunk = oldestChunk;
    for (uint32_t i = 0; i < chunkCount && chunk; ++i, chunk = chunk->next) {
        uint8_t *p = chunk->start;
        while (p + kHeaderBytes <= chunk->end) {
            uint16_t count = LoadU16(p);
            if (count < kHeaderBytes || p + count > chunk->end) break;
            if (LoadU16(p + 2) == ProcID) StoreU16(p + 2, kRetaggedProcID);
            p += count;
        }
        if (chunk == writeChunk) break;
    }
}

}  // namespace kobu
