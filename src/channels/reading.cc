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
#include "channels/store_reading.h"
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
constexpr uint32_t kRunCompleted = 3;
}  // namespace

// What an empty fetch means: -5 when nothing more will come (program
// completed, or a record file played back), else -6.
int32_t NothingQueuedCode(const InputChannel *channel) {
    const ProcInstance *inst = LookupInstance(channel->ProcID);
    bool completed = inst == nullptr || inst->RunState == kRunCompleted;
    if (MemoryMode()) return completed ? kChanNoMore : kChanNotYet;
    return (fileOpenMode != 0 && !completed) ? kChanNotYet : kChanNoMore;
}

namespace {

constexpr int32_t kSkipStep = 250000;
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

enum LoneResult : int { kLoneServed, kLoneDeclined, kLoneDry };
LoneResult ReadLoneFromRing(InputChannel *channel, uint32_t wanted, uint8_t *buffer);

// Steps 2 to 4 of a read; BytesRead is written through *bytesRead.
int32_t ReadBytes(InputChannel *channel, int32_t NumBytes, uint8_t *buffer, int32_t *bytesRead, bool *silent) {
    uint32_t wanted = static_cast<uint32_t>(NumBytes);
    if (channel->current == nullptr) {
        if (ReadLoneFromStore(channel, wanted, buffer)) {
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

// n bytes, no more than the ring's free room, read straight into the ring's
// free space (the span up to the end of its storage, then the one from its
// start) with read(destination, want), as a read of n bytes into the scratch
// buffer and a RingWrite of them would. read returns the bytes it gave,
// fewer at the source's end (the writer's end of the store, a failed resume,
// the end of the record file for now), or a negative failure. Returns the
// bytes added, or read's failure when it failed before any byte came.
template <typename Read>
int32_t ReadIntoRing(RingBuffer *ring, uint32_t n, Read read) {
    int32_t total = 0;
    while (n > 0) {
        uint32_t span = 0;
        uint8_t *free = RingFreeSpan(ring, &span);
        if (free == nullptr) break;
        uint32_t want = n < span ? n : span;
        int32_t got = read(free, want);
        if (got < 0 && total == 0) return got;
        if (got <= 0) break;
        RingCommitWrite(ring, static_cast<uint32_t>(got));
        total += got;
        if (static_cast<uint32_t>(got) != want) break;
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
// what was read. The bytes go straight into the ring when its free room
// holds them, without passing through the scratch buffer.
int32_t PullFromStore(InputChannel *channel, uint32_t n) {
    if (n == 0) return 0;
    RingBuffer *ring = channel->ring;
    bool intoRing = ring != nullptr && n <= RingCapacity(ring) - RingCount(ring);
    if (!intoRing && !EnsureScratch(n)) return 0;
    // From the source into the ring: straight into its free space when that
    // holds n bytes, else through the scratch buffer.
    auto pull = [&](auto read) -> int32_t {
        if (intoRing) return ReadIntoRing(ring, n, read);
        int32_t got = read(scratch, n);
        if (got > 0) RingWrite(ring, scratch, static_cast<uint32_t>(got));
        return got;
    };
    if (MemoryMode()) {
        return pull([channel](uint8_t *to, uint32_t want) {
            return StoreRead(&channel->storePos, to, static_cast<int32_t>(want));
        });
    }
    if (channel->fileHandle == kNoFileHandle) {
        channel->fileHandle = OpenRecordFileForReading();
        if (channel->fileHandle < 0) return 0;
    }
    if (channel->headerState < 1 && ReadChannelHeader(channel) < 0) return 0;
    return pull([channel](uint8_t *to, uint32_t want) { return ReadFileHandle(channel->fileHandle, to, want); });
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
