// Reading: each InputChannel pulls bytes from the one data place (the host
// buffer store in memory mode, the record file in file mode) at its own
// position into its ring, keeps the messages addressed to it and skips the
// rest. The exported calls hand the messages out with boundaries, numbers and
// navigation.
#include "channels/reading.h"

#include <cstdint>
#include <cstring>

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/config.h"
#include "control/trace.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"
#include "protocol/intake.h"
#include "recording/record_file.h"

namespace kobu {

namespace {

constexpr uint32_t kRetaggedProcId = 65535;
constexpr int32_t kSkipStep = 250000;
constexpr uint32_t kRunCompleted = 3;
constexpr int32_t kReadQuery = 0x7FFFFFFF;

// One scratch buffer for all channels: grows to the largest pull, never shrinks.
uint8_t *scratch = nullptr;
uint32_t scratchSize = 0;

// False (scratch left empty) when the buffer cannot grow to n bytes.
bool EnsureScratch(uint32_t n) {
    if (scratchSize >= n) return true;
    Release(scratch);
    scratch = static_cast<uint8_t *>(Allocate(n));
    scratchSize = scratch != nullptr ? n : 0;
    return scratch != nullptr;
}

// Reads the record file's version word through the channel's handle into
// headerState. A short word or a refused version leaves the handle at the
// start of the file, so that the next attempt reads the version word again
// rather than taking message bytes for it.
int32_t ReadChannelHeader(InputChannel *channel) {
    channel->headerState = ReadRecordHeader(channel->fileHandle);
    if (channel->headerState == -2 || channel->headerState == -3) {
        SeekFileHandle(channel->fileHandle, 0, kSeekSet);
    }
    return channel->headerState;
}

// A message of a processor that is live, or one retagged after its
// processor's reset (unless a processor 65535 is registered itself).
bool MessageProcessorAccepted(uint32_t pid) {
    return IsLiveProcessor(pid) || (pid == kRetaggedProcId && RegisteredFlags[kRetaggedProcId] == 0);
}

// A message of processor pid on chanAddr is the channel's: on its address
// from its processor, or any message on an "ALL" channel.
bool MessageIsForChannel(const InputChannel *channel, uint32_t chanAddr, uint32_t pid) {
    return channel->address == kAllChannelsAddress || (chanAddr == channel->address && pid == channel->ProcID);
}

// What an empty fetch means: -5 when nothing more will come (program
// completed, or a record file played back), else -6.
int32_t NothingQueuedCode(const InputChannel *channel) {
    const ProcInstance *inst = LookupInstance(channel->ProcID);
    bool completed = inst == nullptr || inst->RunState == kRunCompleted;
    if (MemoryMode()) return completed ? kChanNoMore : kChanNotYet;
    return (fileOpenMode != 0 && !completed) ? kChanNotYet : kChanNoMore;
}

// Pulls up to the ring's free room; true when the ring then holds at least need bytes.
bool PullUntil(InputChannel *channel, uint32_t need) {
    PullFromStore(channel, RingCapacity(channel->ring) - RingCount(channel->ring));
    return RingCount(channel->ring) >= need;
}

// The message header at the ring's read position (which holds at least its
// bytes): read in place, or copied into copy when it wraps around the end of
// the ring's storage.
const uint8_t *PeekHeader(const RingBuffer *ring, uint8_t *copy) {
    const uint8_t *header = RingStoredSpan(ring, 0, kMessageHeaderSize);
    if (header != nullptr) return header;
    RingPeek(ring, copy, 0, kMessageHeaderSize);
    return copy;
}

// Parses the whole message at the ring's read position into a new queued
// ChannelMessage. The payload copy lives in the same block, right after the
// record, so a message costs one allocation. False on allocation failure
// (nothing queued, ring unchanged).
bool QueueMessage(InputChannel *channel, uint32_t count, uint32_t chanAddr) {
    uint32_t length = count - kMessageHeaderSize;
    ChannelMessage *message = static_cast<ChannelMessage *>(Allocate(sizeof(ChannelMessage) + length));
    if (message == nullptr) return false;
    message->address = chanAddr;
    message->length = length;
    message->data = nullptr;
    message->readOffset = 0;
    message->place = kPayloadInBlock;
    if (length > 0) {
        message->data = reinterpret_cast<uint8_t *>(message + 1);
        if (RingPeek(channel->ring, message->data, kMessageHeaderSize, length) != length) {
            FreeChannelMessage(message);
            return false;
        }
    }
    if (ListAppend(channel->messages, message) == nullptr) {
        FreeChannelMessage(message);
        return false;
    }
    channel->queuedBytes += length;
    return true;
}

// Makes the head of the queue current (the queue must not be empty) and
// counts it as taken.
void TakeQueuedMessage(InputChannel *channel) {
    channel->current = static_cast<ChannelMessage *>(ListPopHead(channel->messages));
    channel->queuedBytes -= channel->current->length;
    channel->msgNumber += 1;
}

// Payload bytes queued, without the 32-bit wrap of PendingBytes.
int64_t QueuedBytes(const InputChannel *channel) { return static_cast<int64_t>(channel->queuedBytes); }

int32_t ClampToInt32(int64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Takes the current message to its end: frees it and counts it as read.
void FinishCurrent(InputChannel *channel) {
    ReleaseChannelMessage(channel, channel->current);
    channel->current = nullptr;
    channel->msgsRead += 1;
}

// Copies n unread bytes of the current message; a payload in the ring is the
// oldest one there, at the ring's front.
void CopyOut(const InputChannel *channel, uint8_t *destination, const ChannelMessage *message, uint32_t n) {
    if (n == 0) return;
    if (message->place == kPayloadInRing) {
        RingPeek(channel->ring, destination, message->readOffset, n);
    } else {
        std::memcpy(destination, message->data + message->readOffset, n);
    }
}

// The message the chain of the stored message at p (in chunk) leads to, or
// null while none is known.
inline const uint8_t *ChainNext(const StoreChunk *chunk, const uint8_t *p) {
    uint32_t link = chunk->links[static_cast<uint32_t>(p - chunk->start) / 8];
    return link != 0 ? chunk->start + (link - 1) : nullptr;
}

// Where the channel's walk in chunk (the one holding its position) may go
// on: the message the chain of its last own message leads to, when the
// position is right behind that message; null otherwise. Messages of the
// channel's address and ProcID are all on the chains, so the messages
// skipped are other channels'. An "ALL" channel, and one of ProcID 65535
// (which messages retagged after a reset also match), walks every message.
inline bool Chained(const InputChannel *channel) {
    return channel->address != kAllChannelsAddress && channel->ProcID != kRetaggedProcId;
}

const uint8_t *ChainedStart(const InputChannel *channel, const StoreChunk *chunk) {
    const uint8_t *from = channel->chainFrom;
    if (from == nullptr || chunk->links == nullptr || channel->chainGeneration != chunk->generation ||
        !Chained(channel)) {
        return nullptr;
    }
    if (from + LoadU16(from + kHeaderCountOffset) != channel->storePos) return nullptr;
    return ChainNext(chunk, from);
}

// Memory mode, the channel's ring holding no raw bytes: walks the store from
// the channel's position over whole messages in place, passing over those of
// other channels and of processors that are not live, to the channel's next
// message. Returns its header with the position at it and *in the chunk
// holding it, or null with *code: -1 for a malformed count (the position
// stays at that message), else what an empty fetch means. The walk moves on
// to the next chunk as a pull would, releasing what no reader is left in.
const uint8_t *NextOwnMessage(InputChannel *channel, int32_t *code, const StoreChunk **in) {
    for (;;) {
        const StoreChunk *chunk = StoreChunkAt(&channel->storePos);
        if (chunk == nullptr || channel->storePos == chunk->end) {
            *code = NothingQueuedCode(channel);
            return nullptr;
        }
        const uint8_t *p = channel->storePos;
        const uint8_t *end = chunk->end;
        // The chain is asked only once the message at the position is another's.
        bool chainAsked = false;
        bool viaChain = false;
        while (static_cast<uint32_t>(end - p) >= kMessageHeaderSize) {
            uint32_t count = LoadU16(p + kHeaderCountOffset);
            if (count < kMessageHeaderSize || count > static_cast<uint32_t>(end - p)) {
                channel->storePos = const_cast<uint8_t *>(p);
                *code = kChanBad;
                return nullptr;
            }
            uint32_t pid = LoadU16(p + kHeaderProcIdOffset);
            uint32_t chanAddr = LoadU32(p + kHeaderChanAddrOffset);
            if (MessageIsForChannel(channel, chanAddr, pid) && MessageProcessorAccepted(pid)) {
                channel->storePos = const_cast<uint8_t *>(p);
                *in = chunk;
                return p;
            }
            const uint8_t *next = nullptr;
            if (viaChain) {
                next = ChainNext(chunk, p);
            } else if (!chainAsked) {
                chainAsked = true;
                next = p == channel->storePos ? ChainedStart(channel, chunk) : nullptr;
                if (next == nullptr && p == channel->storePos && Chained(channel)) {
                    // No chain from an earlier message here: where the pair first
                    // appears in this chunk, or the chunk's end when it does not.
                    next = StoreFirstOfPair(chunk, channel->address, channel->ProcID, p + count);
                    if (next == end) {
                        p = end;
                        break;
                    }
                }
                if (next != nullptr && next <= p) next = nullptr;
            }
            viaChain = next != nullptr && next < end;
            p = viaChain ? next : p + count;
        }
        if (p != end) {  // a header cut by the chunk's end: the store holds whole messages only
            channel->storePos = const_cast<uint8_t *>(p);
            *code = kChanBad;
            return nullptr;
        }
        channel->storePos = const_cast<uint8_t *>(p);
    }
}

// Notes the channel's own message at header (in chunk) as the last one it
// took from the store, so that the next walk can follow its chain.
inline void NoteTaken(InputChannel *channel, const uint8_t *header, const StoreChunk *chunk) {
    channel->chainFrom = header;
    channel->chainGeneration = chunk->generation;
}

// Moves the position past the message at it (count bytes, in chunk), and on
// to the next chunk when that ends a full one, so that the chunk is released
// as soon as the last of its messages is taken, as a pull of the bytes behind
// it would.
void StepOverMessage(InputChannel *channel, uint32_t count, const StoreChunk *chunk) {
    channel->storePos += count;
    if (channel->storePos == chunk->end && chunk->full == 1) StoreChunkAt(&channel->storePos);
}

// Queues the message at header (the channel's next, from NextOwnMessage) as
// a reference into the store and steps over it. False on allocation failure
// (nothing queued, the position stays).
bool QueueStoredMessage(InputChannel *channel, const uint8_t *header, const StoreChunk *chunk) {
    uint32_t count = LoadU16(header + kHeaderCountOffset);
    ChannelMessage *message = NewMessageRecord();
    if (message == nullptr) return false;
    message->length = count - kMessageHeaderSize;
    message->address = LoadU32(header + kHeaderChanAddrOffset);
    message->data = message->length > 0 ? const_cast<uint8_t *>(header) + kMessageHeaderSize : nullptr;
    message->readOffset = 0;
    message->place = kPayloadInStore;
    if (ListAppend(channel->messages, message) == nullptr) {
        FreeChannelMessage(message);
        return false;
    }
    channel->queuedBytes += message->length;
    NoteTaken(channel, header, chunk);
    StepOverMessage(channel, count, chunk);
    return true;
}

// Memory mode with no raw bytes in the ring: the fetch of one message, taken
// from the store in place.
int32_t FetchFromStore(InputChannel *channel) {
    int32_t code = kChanOk;
    const StoreChunk *chunk = nullptr;
    const uint8_t *header = NextOwnMessage(channel, &code, &chunk);
    if (header == nullptr) return code;
    return QueueStoredMessage(channel, header, chunk) ? kChanOk : kChanBad;
}

// Memory mode, read-only: whether the channel's messages stored from its
// position on (by the rules of NextOwnMessage) hold at least need payload
// bytes. Walks the headers in place and moves nothing.
bool StoreHoldsFor(const InputChannel *channel, uint64_t need) {
    uint64_t found = 0;
    const uint8_t *position = channel->storePos;
    for (uint32_t chunks = 0; chunks <= chunkCount; ++chunks) {
        const StoreChunk *chunk = StorePeekChunk(position);
        if (chunk == nullptr) return false;
        const uint8_t *p = position != nullptr ? position : chunk->start;
        const uint8_t *end = chunk->end;
        const uint8_t *next = chunk->full == 1 ? chunk->next->start : nullptr;
        while (static_cast<uint32_t>(end - p) >= kMessageHeaderSize) {
            uint32_t count = LoadU16(p + kHeaderCountOffset);
            if (count < kMessageHeaderSize || count > static_cast<uint32_t>(end - p)) return false;
            uint32_t pid = LoadU16(p + kHeaderProcIdOffset);
            if (MessageIsForChannel(channel, LoadU32(p + kHeaderChanAddrOffset), pid) &&
                MessageProcessorAccepted(pid)) {
                found += count - kMessageHeaderSize;
                if (found >= need) return true;
            }
            p += count;
        }
        if (p != end || next == nullptr) return false;
        position = next;
    }
    return false;
}

// Memory mode, the store known to hold the bytes (StoreHoldsFor): copies n
// payload bytes of the channel's next messages from the store into
// destination, each whole message once, counting each as taken and read; a
// message read in part becomes the current one. The position moves on from
// chunk to chunk without releasing them: that is done once the bytes are
// out, so that no flow callback runs while the read is under way and no
// message taken here is moved out of a chunk first. False (what was copied
// stays counted) only when the store turns out to hold less. spare is the
// record a message read in part takes (taken before anything was copied, so
// that the read cannot fail for want of it half-way); it is kept for reuse
// when not needed.
bool CopyFromStore(InputChannel *channel, uint8_t *destination, uint32_t n, ChannelMessage *spare) {
    const uint8_t *left[8];
    uint32_t leftCount = 0;
    uint32_t done = 0;
    bool ok = true;
    const uint8_t *lastTaken = nullptr;
    const StoreChunk *lastChunk = nullptr;
    while (done < n) {
        const StoreChunk *chunk = StorePeekChunk(channel->storePos);
        if (chunk == nullptr) {
            ok = false;
            break;
        }
        if (channel->storePos == nullptr) channel->storePos = chunk->start;
        const uint8_t *p = channel->storePos;
        const uint8_t *end = chunk->end;
        uint8_t *next = chunk->full == 1 ? chunk->next->start : nullptr;
        while (done < n && static_cast<uint32_t>(end - p) >= kMessageHeaderSize) {
            uint32_t count = LoadU16(p + kHeaderCountOffset);
            if (count < kMessageHeaderSize || count > static_cast<uint32_t>(end - p)) break;
            uint32_t pid = LoadU16(p + kHeaderProcIdOffset);
            uint32_t chanAddr = LoadU32(p + kHeaderChanAddrOffset);
            if (!MessageIsForChannel(channel, chanAddr, pid) || !MessageProcessorAccepted(pid)) {
                p += count;
                continue;
            }
            uint32_t length = count - kMessageHeaderSize;
            uint32_t take = length < n - done ? length : n - done;
            lastTaken = p;
            lastChunk = chunk;
            if (take == length) {
                if (length > 0) std::memcpy(destination + done, p + kMessageHeaderSize, length);
                channel->msgNumber += 1;
                channel->msgsRead += 1;
                done += length;
                p += count;
                continue;
            }
            // The last message, read in part: it becomes the current one.
            ChannelMessage *message = spare;
            spare = nullptr;
            message->length = length;
            message->address = chanAddr;
            message->data = const_cast<uint8_t *>(p) + kMessageHeaderSize;
            message->readOffset = take;
            message->place = kPayloadInStore;
            channel->current = message;
            channel->msgNumber += 1;
            std::memcpy(destination + done, p + kMessageHeaderSize, take);
            done += take;
            p += count;
        }
        channel->storePos = const_cast<uint8_t *>(p);
        if (!ok || done >= n) break;
        if (p != end || next == nullptr || leftCount == sizeof left / sizeof left[0]) {
            ok = false;
            break;
        }
        left[leftCount++] = end;
        channel->storePos = next;
    }
    if (lastTaken != nullptr) NoteTaken(channel, lastTaken, lastChunk);
    // Step onto the next chunk now when the position ends a full one, as a
    // pull of the bytes behind it would, then release what was left.
    const StoreChunk *at = ok ? StorePeekChunk(channel->storePos) : nullptr;
    if (at != nullptr && channel->storePos == at->end && at->full == 1 && leftCount < sizeof left / sizeof left[0]) {
        left[leftCount++] = channel->storePos;
        channel->storePos = at->next->start;
    }
    if (spare != nullptr) {
        spare->place = kPayloadInStore;
        FreeChannelMessage(spare);
    }
    for (uint32_t i = 0; i < leftCount; ++i) StoreReleaseLeft(left[i]);
    return ok;
}

// Memory mode reads straight from the store: the channel's ring holds no raw
// bytes (those left from file mode are parsed first, the long way).
bool ReadsStoreInPlace(const InputChannel *channel) {
    return MemoryMode() && RingCount(channel->ring) == channel->ringHeld;
}

// The common checks of the per-channel calls, in their order: null handle
// -3, processor not live -3, not an InputChannel -4; else 0.
int32_t CheckChannel(void *channel, bool inputOnly) {
    if (channel == nullptr) return kChanNoProcessor;
    if (!IsLiveProcessor(ChannelProcIdOf(channel))) return kChanNoProcessor;
    uint32_t type = ChannelTypeOf(channel);
    if (inputOnly ? type != kInputChannelType : (type != kInputChannelType && type != kOutputChannelType)) {
        return kChanWrongKind;
    }
    return kChanOk;
}

// Memory mode, nothing held by the channel (no current message, none
// queued): when the channel's next message in the store has exactly `wanted`
// (> 0) payload bytes, the read would fetch it, copy it out whole and free it.
// This copies it from the store to the host's buffer directly and counts it
// as both would. False otherwise, the messages before the channel's next one
// passed over (as the fetch would have done).
bool ReadLoneMessage(InputChannel *channel, uint32_t wanted, uint8_t *buffer) {
    if (wanted == 0 || ListCount(channel->messages) != 0 || channel->ring == nullptr || !ReadsStoreInPlace(channel)) {
        return false;
    }
    int32_t code = kChanOk;
    const StoreChunk *chunk = nullptr;
    const uint8_t *header = NextOwnMessage(channel, &code, &chunk);
    if (header == nullptr) return false;
    uint32_t count = LoadU16(header + kHeaderCountOffset);
    if (count - kMessageHeaderSize != wanted) return false;  // the copy from the store takes it from there
    std::memcpy(buffer, header + kMessageHeaderSize, wanted);
    channel->msgNumber += 1;
    channel->msgsRead += 1;
    NoteTaken(channel, header, chunk);
    StepOverMessage(channel, count, chunk);
    return true;
}

enum LoneResult : int { kLoneServed, kLoneDeclined, kLoneDry };
LoneResult ReadLoneFromRing(InputChannel *channel, uint32_t wanted, uint8_t *buffer);

// Steps 2 to 4 of a read; BytesRead is written through *bytesRead.
int32_t ReadBytes(InputChannel *channel, int32_t NumBytes, uint8_t *buffer, int32_t *bytesRead, bool *silent) {
    uint32_t wanted = static_cast<uint32_t>(NumBytes);
    if (channel->current == nullptr) {
        if (ReadLoneMessage(channel, wanted, buffer)) {
            *bytesRead = NumBytes;
            return kChanOk;
        }
        LoneResult lone = ReadLoneFromRing(channel, wanted, buffer);
        if (lone == kLoneServed) {
            *bytesRead = NumBytes;
            return kChanOk;
        }
        if (lone == kLoneDry && ListCount(channel->messages) == 0) {  // as the fetch's first pull would end
            *bytesRead = 0;
            *silent = (NumBytes == kReadQuery);
            return NothingQueuedCode(channel);
        }
    }
    // The current message alone serves the read.
    if (channel->current != nullptr) {
        ChannelMessage *current = channel->current;
        uint32_t unread = current->length - current->readOffset;
        if (unread >= wanted) {
            CopyOut(channel, buffer, current, wanted);
            if (unread == wanted) {
                FinishCurrent(channel);
            } else {
                current->readOffset += wanted;
            }
            *bytesRead = NumBytes;
            return kChanOk;
        }
    }
    // Fetch until enough bytes are there; otherwise tell what is available.
    // In memory mode, when the store holds enough, the bytes beyond those the
    // channel holds are copied from the store directly instead.
    int64_t carried = channel->current != nullptr ? channel->current->length - channel->current->readOffset : 0;
    bool fromStore = ReadsStoreInPlace(channel) && carried + QueuedBytes(channel) < wanted &&
                     StoreHoldsFor(channel, static_cast<uint64_t>(wanted - carried - QueuedBytes(channel)));
    ChannelMessage *spare = nullptr;
    if (fromStore && (spare = NewMessageRecord()) == nullptr) {
        *bytesRead = ClampToInt32(carried + QueuedBytes(channel));
        return kChanBad;
    }
    while (!fromStore && carried + QueuedBytes(channel) < wanted) {
        int32_t r = FetchMessages(channel);
        if (r != 0) {
            *bytesRead = ClampToInt32(carried + QueuedBytes(channel));
            *silent = (NumBytes == kReadQuery);
            return r;
        }
    }
    // Copy across message boundaries; every byte asked for is there.
    uint32_t done = 0;
    for (;;) {
        if (channel->current == nullptr) {
            if (ListCount(channel->messages) == 0) {
                if (!fromStore) return kChanBad;
                if (!CopyFromStore(channel, buffer + done, wanted - done, spare)) return kChanBad;
                *bytesRead = NumBytes;
                return kChanOk;
            }
            TakeQueuedMessage(channel);
        }
        ChannelMessage *current = channel->current;
        uint32_t unread = current->length - current->readOffset;
        uint32_t need = wanted - done;
        if (unread > need) {
            CopyOut(channel, buffer + done, current, need);
            current->readOffset += need;
            *bytesRead = NumBytes;
            return kChanOk;
        }
        CopyOut(channel, buffer + done, current, unread);
        done += unread;
        *bytesRead = static_cast<int32_t>(done);
        FinishCurrent(channel);
        if (done >= wanted) {
            *bytesRead = NumBytes;
            return kChanOk;
        }
    }
}

// Memory mode, n no more than the ring's free room: reads the store straight
// into the ring's free space (the span up to the end of the storage, then the
// one from its start), as one StoreRead of n bytes into the scratch buffer
// and a RingWrite of them would. Returns the bytes added.
int32_t ReadStoreIntoRing(InputChannel *channel, uint32_t n) {
    int32_t total = 0;
    while (n > 0) {
        uint32_t span = 0;
        uint8_t *free = RingFreeSpan(channel->ring, &span);
        if (free == nullptr) break;
        int32_t want = static_cast<int32_t>(n < span ? n : span);
        int32_t got = StoreRead(&channel->storePos, free, want);
        if (got > 0) RingCommitWrite(channel->ring, static_cast<uint32_t>(got));
        total += got > 0 ? got : 0;
        if (got != want) break;  // the writer's end, or a failed resume
        n -= static_cast<uint32_t>(got);
    }
    return total;
}

// File mode, n no more than the ring's free room: reads the record file
// straight into the ring's free space, as a read into the scratch buffer and
// a RingWrite of it would. Returns the bytes added, or the read's negative
// result when it failed before any byte came.
int32_t ReadFileIntoRing(InputChannel *channel, uint32_t n) {
    int32_t total = 0;
    while (n > 0) {
        uint32_t span = 0;
        uint8_t *free = RingFreeSpan(channel->ring, &span);
        if (free == nullptr) break;
        uint32_t want = n < span ? n : span;
        int32_t got = ReadFileHandle(channel->fileHandle, free, want);
        if (got < 0 && total == 0) return got;
        if (got <= 0) break;
        RingCommitWrite(channel->ring, static_cast<uint32_t>(got));
        total += got;
        if (static_cast<uint32_t>(got) != want) break;  // the end of the file for now
        n -= want;
    }
    return total;
}

// File mode, nothing held by the channel: when its next message in the
// record file has exactly `wanted` (> 0) payload bytes, the read would fetch
// it into a message of its own, copy it out whole and free it. This copies it
// from the channel's ring to the host's buffer directly and counts it as both
// would; the messages before it that are not the channel's are passed over
// and the file is pulled as the fetch pulls it. kLoneDeclined otherwise,
// with only that done: the normal way then goes on from there; kLoneDry when
// a pull brought too little, where the fetch would have stopped too (its own
// pull is not tried again: a second read of the file in the same call could
// see what the first did not, a version word or a failed read).
LoneResult ReadLoneFromRing(InputChannel *channel, uint32_t wanted, uint8_t *buffer) {
    RingBuffer *ring = channel->ring;
    if (MemoryMode() || wanted == 0 || ring == nullptr || channel->ringHeld != 0 ||
        ListCount(channel->messages) != 0) {
        return kLoneDeclined;
    }
    if (RingCapacity(ring) < mainBufferSize) RingReserve(ring, mainBufferSize);
    for (;;) {
        if (RingCount(ring) < kMessageHeaderSize && !PullUntil(channel, kMessageHeaderSize)) return kLoneDry;
        uint8_t copy[kMessageHeaderSize];
        const uint8_t *header = PeekHeader(ring, copy);
        uint32_t count = LoadU16(header + kHeaderCountOffset);
        uint32_t pid = LoadU16(header + kHeaderProcIdOffset);
        uint32_t chanAddr = LoadU32(header + kHeaderChanAddrOffset);
        if (count < kMessageHeaderSize) return kLoneDeclined;
        bool own = MessageIsForChannel(channel, chanAddr, pid) && MessageProcessorAccepted(pid);
        if (own && count - kMessageHeaderSize != wanted) return kLoneDeclined;
        if (RingCount(ring) < count) {
            if (RingCapacity(ring) < count && RingReserve(ring, count) < count) return kLoneDeclined;
            if (!PullUntil(channel, count)) return kLoneDry;
        }
        if (own) {
            RingPeek(ring, buffer, kMessageHeaderSize, wanted);
            RingSkip(ring, count);
            channel->msgNumber += 1;
            channel->msgsRead += 1;
            return kLoneServed;
        }
        RingSkip(ring, count);
    }
}

}  // namespace

// Bytes added to the ring; 0 (nothing pulled) when the scratch buffer cannot
// hold n bytes or the record file cannot be opened or its version word read;
// the source's negative result when it fails. The position moves only by
// what was read. In memory mode the bytes go straight into the ring when its
// free room holds them, without passing through the scratch buffer.
int32_t PullFromStore(InputChannel *channel, uint32_t n) {
    if (n == 0) return 0;
    RingBuffer *ring = channel->ring;
    bool intoRing = ring != nullptr && n <= RingCapacity(ring) - RingCount(ring);
    if (!intoRing && !EnsureScratch(n)) return 0;
    int32_t got;
    if (MemoryMode()) {
        if (intoRing) return ReadStoreIntoRing(channel, n);
        got = StoreRead(&channel->storePos, scratch, static_cast<int32_t>(n));
    } else {
        if (channel->fileHandle == kNoFileHandle) {
            channel->fileHandle = OpenRecordFileForReading();
            if (channel->fileHandle < 0) return 0;
        }
        if (channel->headerState < 1 && ReadChannelHeader(channel) < 0) return 0;
        if (intoRing) return ReadFileIntoRing(channel, n);
        got = ReadFileHandle(channel->fileHandle, scratch, n);
    }
    if (got < 1) return got;
    RingWrite(channel->ring, scratch, static_cast<uint32_t>(got));
    return got;
}

// 0 when at least one message was queued; -1 for a null channel, bad data
// (a count below the header's size: the message stays in the ring) or an
// allocation failure; -5 or -6 when nothing was queued. Messages of other
// channels and of processors that are not live are skipped once whole. Pulls
// new data only while nothing has been queued.
int32_t FetchMessages(InputChannel *channel) {
    if (channel == nullptr || channel->ring == nullptr) return kChanBad;
    if (ReadsStoreInPlace(channel)) return FetchFromStore(channel);
    if (channel->ringHeld > 0) MoveHeldPayloadsToBlocks(channel);
    if (RingCapacity(channel->ring) < mainBufferSize) RingReserve(channel->ring, mainBufferSize);
    bool queued = false;
    for (;;) {
        if (RingCount(channel->ring) < kMessageHeaderSize && (queued || !PullUntil(channel, kMessageHeaderSize))) {
            break;
        }
        uint8_t copy[kMessageHeaderSize];
        const uint8_t *header = PeekHeader(channel->ring, copy);
        uint32_t count = LoadU16(header + kHeaderCountOffset);
        uint32_t pid = LoadU16(header + kHeaderProcIdOffset);
        uint32_t chanAddr = LoadU32(header + kHeaderChanAddrOffset);
        if (count < kMessageHeaderSize) return kChanBad;
        if (RingCount(channel->ring) < count) {
            if (queued) break;
            // A message longer than the ring (a record file made with a larger
            // main buffer) grows it, up to the 16-bit count: otherwise the
            // message could never be whole in it.
            if (RingCapacity(channel->ring) < count && RingReserve(channel->ring, count) < count) return kChanBad;
            if (!PullUntil(channel, count)) break;
        }
        // A message of a processor that is not live (unregistered since, or
        // absent from this session) is passed over like another channel's:
        // left in the ring it would fail every fetch and keep the channel in
        // its store chunk for good.
        if (MessageIsForChannel(channel, chanAddr, pid) && MessageProcessorAccepted(pid)) {
            if (!QueueMessage(channel, count, chanAddr)) return kChanBad;
            queued = true;
        }
        RingSkip(channel->ring, count);
    }
    return queued ? kChanOk : NothingQueuedCode(channel);
}

// Makes the next message current (dropping the current one, even partly
// read); with none queued, fetches first. The fetch's code when nothing
// comes; the current message then stays.
int32_t AdvanceMessage(InputChannel *channel) {
    for (;;) {
        if (ListCount(channel->messages) > 0) {
            ReleaseChannelMessage(channel, channel->current);
            TakeQueuedMessage(channel);
            return kChanOk;
        }
        int32_t r = FetchMessages(channel);
        if (r != 0) return r;
    }
}

// Moves the channel's source position to the end of the data held: the
// writer's position in the store (releasing chunks on the way), or the end of
// the record file once its version word has been read. Without a reading
// handle, or when the version word cannot be read, the position stays. The
// ring and the queue are left alone.
void SkipToEnd(InputChannel *channel) {
    if (MemoryMode()) {
        while (StoreRead(&channel->storePos, nullptr, kSkipStep) == kSkipStep) {
        }
        return;
    }
    if (channel->fileHandle == kNoFileHandle) return;
    if (channel->headerState < 1 && ReadChannelHeader(channel) < 1) return;
    SeekFileHandle(channel->fileHandle, 0, kSeekEnd);
}

// The channel query: makes a message current when there is none (its
// non-zero code is returned), fetches everything available, then reports the
// queued messages and their payload bytes.
int32_t ChannelQueueInfo(InputChannel *channel, uint32_t *queued, uint32_t *bytes) {
    if (channel->current == nullptr) {
        int32_t r = AdvanceMessage(channel);
        if (r != 0) return r;
    }
    while (FetchMessages(channel) == 0) {
    }
    if (bytes != nullptr) *bytes = static_cast<uint32_t>(PendingBytes(channel));
    if (queued != nullptr) *queued = ListCount(channel->messages);
    return kChanOk;
}

}  // namespace kobu

using namespace kobu;

// All or nothing: 0 with NumBytes bytes copied, or a failure code with
// nothing copied and BytesRead telling how many bytes are available. -1 for a
// negative NumBytes, a null pBytesRead, or a null buffer with NumBytes > 0.
extern "C" KOBU_API int32_t KOBU_Read(void *channel, int32_t NumBytes, void *pDisplayBuffer, int32_t *pBytesRead) {
    int32_t bytesRead = 0;
    if (pBytesRead != nullptr) *pBytesRead = 0;
    bool silent = false;
    int32_t rc = CheckChannel(channel, true);
    if (rc == kChanOk && (NumBytes < 0 || pBytesRead == nullptr || (pDisplayBuffer == nullptr && NumBytes > 0))) {
        rc = kChanBad;
    }
    if (rc == kChanOk) {
        rc = ReadBytes(static_cast<InputChannel *>(channel), NumBytes, static_cast<uint8_t *>(pDisplayBuffer),
                       &bytesRead, &silent);
        *pBytesRead = bytesRead;
    }
    if (!silent) {
        Trace(KOBU_TRACE_READ, TracePointer(channel), TraceNumber(channel != nullptr ? ChannelAddressOf(channel) : 0),
              TraceNumber(NumBytes), TracePointer(pDisplayBuffer), TracePointer(pBytesRead), TraceNumber(bytesRead),
              TraceNumber(rc));
    }
    return rc;
}

extern "C" KOBU_API int32_t KOBU_GotoNextMsg(void *channel) {
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    return AdvanceMessage(static_cast<InputChannel *>(channel));
}

// The whole payload length of the current message (made current when there
// is none); 0xFFFFFFFF stays in the output on every failure.
extern "C" KOBU_API int32_t KOBU_GetMsgLength(void *channel, uint32_t *length) {
    if (length != nullptr) *length = 0xFFFFFFFFu;
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    if (length == nullptr) return kChanBad;
    InputChannel *input = static_cast<InputChannel *>(channel);
    if (input->current == nullptr && (rc = AdvanceMessage(input)) != 0) return rc;
    *length = input->current->length;
    return kChanOk;
}

extern "C" KOBU_API int32_t KOBU_GetMsgNumber(void *channel, uint32_t *number) {
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    if (number == nullptr) return kChanBad;
    InputChannel *input = static_cast<InputChannel *>(channel);
    if (input->current == nullptr && (rc = AdvanceMessage(input)) != 0) return rc;
    *number = input->msgNumber;
    return kChanOk;
}

// The channel address of the current message (useful on an "ALL" channel);
// first is always 0. 0xFFFFFFFF stays in address on every failure.
extern "C" KOBU_API int32_t KOBU_GetMsgChannel(void *channel, uint32_t *first, uint32_t *address) {
    if (first != nullptr) *first = 0;
    if (address != nullptr) *address = 0xFFFFFFFFu;
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    if (first == nullptr || address == nullptr) return kChanBad;
    InputChannel *input = static_cast<InputChannel *>(channel);
    if (input->current == nullptr && (rc = AdvanceMessage(input)) != 0) return rc;
    *address = input->current->address;
    return kChanOk;
}

// Every message seen since the last reset plus every one available now.
extern "C" KOBU_API int32_t KOBU_GetNumMsgs(void *channel, uint32_t *count) {
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    if (count == nullptr) return kChanBad;
    InputChannel *input = static_cast<InputChannel *>(channel);
    while (FetchMessages(input) == 0) {
    }
    *count = input->msgNumber + ListCount(input->messages);
    return kChanOk;
}

// Makes message MsgNumber (from 1) current, at its first byte. Backwards
// (including a message already read to its end): -1 in memory mode, whose
// store cannot be read again; in file mode the record file is read again
// from its start.
extern "C" KOBU_API int32_t KOBU_SeekMessage(void *channel, int32_t MsgNumber) {
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    if (MsgNumber < 1) return kChanBad;
    InputChannel *input = static_cast<InputChannel *>(channel);
    uint32_t target = static_cast<uint32_t>(MsgNumber);
    if (input->current != nullptr && input->msgNumber == target) {
        input->current->readOffset = 0;
    } else if (target < input->msgNumber || (input->current == nullptr && target == input->msgNumber)) {
        if (MemoryMode()) return kChanBad;
        ResetInputChannel(input);
    }
    for (;;) {
        if (static_cast<uint64_t>(input->msgNumber) + ListCount(input->messages) >= target) {
            while (input->msgNumber < target) {
                if ((rc = AdvanceMessage(input)) != 0) return rc;
            }
            return kChanOk;
        }
        if ((rc = FetchMessages(input)) != 0) return rc;
    }
}

// Positioning by bytes is not supported.
extern "C" KOBU_API int32_t KOBU_SeekData(void *channel, int32_t, int32_t) {
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    return kChanNotSupported;
}

// File mode: the next read starts at the first message of the record file.
// Memory mode cannot go back: -10.
extern "C" KOBU_API int32_t KOBU_Rewind(void *channel) {
    int32_t rc = CheckChannel(channel, true);
    if (rc != kChanOk) return rc;
    if (MemoryMode()) return kChanNotSupported;
    ResetInputChannel(static_cast<InputChannel *>(channel));
    return kChanOk;
}

// InputChannel: restarts at the start of the data held. OutputChannel: drops
// pending requests and buffered bytes (-9 while closed).
extern "C" KOBU_API int32_t KOBU_ResetChannel(void *channel) {
    int32_t rc = CheckChannel(channel, false);
    if (rc != kChanOk) return rc;
    if (ChannelTypeOf(channel) == kOutputChannelType) {
        OutputChannel *output = static_cast<OutputChannel *>(channel);
        if (output->closed != 0) return kChanClosed;
        ResetOutputChannel(output);
        return kChanOk;
    }
    ResetInputChannel(static_cast<InputChannel *>(channel));
    return kChanOk;
}
