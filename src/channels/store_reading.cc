// Memory mode: a channel's messages read from the host buffer store in
// place. The walk over stored headers (following the store's chains past
// other channels' messages), queued messages that refer to the store, the
// check that the store holds a read's bytes and the copy of whole messages
// from the store into the host's buffer.
#include "channels/store_reading.h"

#include <cstdint>
#include <cstring>

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "channels/reading.h"
#include "control/config.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"

namespace kobu {

namespace {

// Whether the channel may follow the chains: an "ALL" channel, and one of
// ProcID 65535 (which messages retagged after a reset also match), walks
// every message.
inline bool Chained(const InputChannel *channel) {
    return channel->address != kAllChannelsAddress && channel->ProcID != kRetaggedProcId;
}

// Where the channel's walk in chunk (the one holding its position) may go
// on: the message the chain of its last own message leads to, when the
// position is right behind that message; null otherwise. Messages of the
// channel's address and ProcID are all on the chains, so the messages
// skipped are other channels'.
const uint8_t *ChainedStart(const InputChannel *channel, const StoreChunk *chunk) {
    const uint8_t *from = channel->chainFrom;
    if (from == nullptr || chunk->links == nullptr || channel->chainGeneration != chunk->generation ||
        !Chained(channel)) {
        return nullptr;
    }
    if (from + LoadU16(from + kHeaderCountOffset) != channel->storePos) return nullptr;
    return StoreChainNextIn(chunk, from);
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
        // A reader that keeps up is inside the chunk being written: no search,
        // and no chunk end to step over.
        const uint8_t *at = channel->storePos;
        const StoreChunk *chunk = at != nullptr && writeChunk != nullptr && at >= writeChunk->start && at < writeChunk->end
                                      ? writeChunk
                                      : StoreChunkAt(&channel->storePos);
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
                next = StoreChainNextIn(chunk, p);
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

}  // namespace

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

// Memory mode, nothing held by the channel (no current message, none
// queued): when the channel's next message in the store has exactly `wanted`
// (> 0) payload bytes, the read would fetch it, copy it out whole and free it.
// This copies it from the store to the host's buffer directly and counts it
// as both would. False otherwise, the messages before the channel's next one
// passed over (as the fetch would have done).
bool ReadLoneFromStore(InputChannel *channel, uint32_t wanted, uint8_t *buffer) {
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

}  // namespace kobu
