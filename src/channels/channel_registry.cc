// The channel registry: the two process-wide lists of channel records, their
// creation, lookup, resets and destruction, and the exported calls that open,
// close, switch on and switch off a channel.
#include "channels/channel_registry.h"

#include <cstddef>
#include <cstring>

#include "channels/host_store.h"
#include "channels/reading.h"
#include "control/config.h"
#include "control/errors.h"
#include "control/trace.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/family_ops.h"
#include "processors/processor_table.h"
#include "protocol/dispatch.h"
#include "protocol/intake.h"
#include "recording/record_file.h"

namespace kobu {

List *InputRegistry = nullptr;
List *OutputRegistry = nullptr;

namespace {

// Channel records of dropped registries: host applications may still hold
// their handles, so they are kept (and stay accounted for) rather than freed.
List *RetiredChannels = nullptr;

constexpr uint32_t kChannelEnableWord = 0x1010;
constexpr const char *kAllChannelsName = "ALL";

// The three leading fields are common to both kinds of record; the generic
// calls read them without knowing the kind.
static_assert(offsetof(InputChannel, type) == offsetof(OutputChannel, type));
static_assert(offsetof(InputChannel, address) == offsetof(OutputChannel, address));
static_assert(offsetof(InputChannel, ProcID) == offsetof(OutputChannel, ProcID));

// Makes the list when it is missing; false when it cannot be made.
bool EnsureRegistry(List **registry) {
    if (*registry == nullptr) *registry = ListCreate(0);
    return *registry != nullptr;
}

// Closes a channel's reading handle on the record file when it has one.
void CloseChannelFile(InputChannel *channel) {
    if (channel->fileHandle != kNoFileHandle) CloseFileHandle(channel->fileHandle);
    channel->fileHandle = kNoFileHandle;
}

// Pops and frees every queued message and the current one.
void DropChannelMessages(InputChannel *channel) {
    ReleaseChannelMessage(channel, channel->current);
    channel->current = nullptr;
    while (ListCount(channel->messages) > 0) {
        ReleaseChannelMessage(channel, static_cast<ChannelMessage *>(ListPopHead(channel->messages)));
    }
    channel->queuedBytes = 0;
}

// Calls visit(channel, message) for the current message and then every queued
// one, oldest first, of every InputChannel, the retired ones included (their
// messages point into the store as well).
template <typename Visit>
bool VisitHeldMessages(Visit visit) {
    List *lists[2] = {InputRegistry, RetiredChannels};
    for (List *list : lists) {
        for (void *e = ListFirst(list); e != nullptr; e = ListNext(list, e)) {
            InputChannel *channel = static_cast<InputChannel *>(e);
            if (channel->type != kInputChannelType) continue;
            if (channel->current != nullptr && !visit(channel, channel->current)) return false;
            List *queue = channel->messages;
            for (void *m = ListFirst(queue); m != nullptr; m = ListNext(queue, m)) {
                if (!visit(channel, static_cast<ChannelMessage *>(m))) return false;
            }
        }
    }
    return true;
}

// Room for n more bytes in the ring, growing it by at least half again so
// that moving many payloads one after another allocates rarely.
bool RingMakeRoom(RingBuffer *ring, uint32_t n) {
    uint32_t need = RingCount(ring) + n;
    if (need < n) return false;
    if (RingCapacity(ring) >= need) return true;
    uint64_t grown = static_cast<uint64_t>(RingCapacity(ring)) * 3 / 2;
    uint32_t size = grown > need && grown <= UINT32_MAX ? static_cast<uint32_t>(grown) : need;
    return RingReserve(ring, size) >= need;
}

// Frees a record whose parts may be partly made (construction failures).
void FreeInputRecord(InputChannel *channel) {
    DropChannelMessages(channel);
    ListDestroy(channel->messages);
    CloseChannelFile(channel);
    RingDestroy(channel->ring);
    Release(channel->name);
    Release(channel);
}

void FreeOutputRecord(OutputChannel *channel) {
    while (FifoCount(&channel->requests) > 0) Release(RequestOf(FifoPopHead(&channel->requests)));
    RingDestroy(channel->ring);
    Release(channel->name);
    Release(channel);
}

// True when the processor has an instance that has not run since
// registration or its last target reset (run state 0 or 1).
bool NotRunYet(const ProcInstance *inst) { return inst != nullptr && inst->RunState <= 1; }

// The run-state rule of a new InputChannel: its own processor, or for an
// "ALL" channel every processor that has an instance, has not run yet.
bool ChannelProcessorsNotRunYet(const InputChannel *channel) {
    if (channel->address != kAllChannelsAddress) return NotRunYet(LookupInstance(channel->ProcID));
    for (uint32_t p = 1; p <= ProcessorCount && p < kTableSize; ++p) {
        const ProcInstance *inst = ProcessorTable[p];
        if (inst != nullptr && !NotRunYet(inst)) return false;
    }
    return true;
}

void SetProcessorEndian(uint32_t ProcID, uint32_t endian) {
    ProcInstance *inst = LookupInstance(ProcID);
    if (inst != nullptr) inst->Endian = (endian == 1) ? 1 : 0;
}

// Moves the records of a registry to the retired ones, then frees the list.
void DropRegistry(List **registry) {
    while (ListCount(*registry) > 0) {
        void *channel = ListPopHead(*registry);
        if (EnsureRegistry(&RetiredChannels)) ListAppend(RetiredChannels, channel);
    }
    ListDestroy(*registry);
    *registry = nullptr;
}

}  // namespace

ChannelMessage *gSpareMessages = nullptr;
uint32_t gSpareMessageCount = 0;

ChannelMessage *NewMessageRecordAllocating() {
    return static_cast<ChannelMessage *>(Allocate(sizeof(ChannelMessage)));
}

// Null for null; the message's data is freed with it (a payload held in the
// record's own block, right after it, goes with the record). A record without
// a block of its own is kept for reuse while fewer than kSpareMessageLimit are.
void FreeChannelMessage(ChannelMessage *message) {
    if (message == nullptr) return;
    if (message->place != kPayloadInBlock) {
        if (gSpareMessageCount < kSpareMessageLimit) {
            message->data = reinterpret_cast<uint8_t *>(gSpareMessages);
            gSpareMessages = message;
            gSpareMessageCount++;
            return;
        }
    } else if (message->data != reinterpret_cast<uint8_t *>(message + 1)) {
        Release(message->data);
    }
    Release(message);
}

void ReleaseChannelMessage(InputChannel *channel, ChannelMessage *message) {
    if (message == nullptr) return;
    if (message->place == kPayloadInRing) {
        RingSkip(channel->ring, message->length);
        channel->ringHeld -= message->length;
    }
    FreeChannelMessage(message);
}

void ReleaseSpareMessages() {
    while (gSpareMessages != nullptr) {
        ChannelMessage *next = reinterpret_cast<ChannelMessage *>(gSpareMessages->data);
        Release(gSpareMessages);
        gSpareMessages = next;
    }
    gSpareMessageCount = 0;
}

// The payloads go to the end of each holder's ring in queue order, behind the
// ones moved there before: the chunk given back is always the oldest, so its
// messages come before those of later chunks in every queue.
bool MovePayloadsOutOfChunk(const uint8_t *start, const uint8_t *end) {
    return VisitHeldMessages([&](InputChannel *channel, ChannelMessage *message) {
        if (message->place != kPayloadInStore || message->length == 0) return true;
        if (message->data < start || message->data >= end) return true;
        if (!RingMakeRoom(channel->ring, message->length)) return false;
        RingWrite(channel->ring, message->data, message->length);
        channel->ringHeld += message->length;
        message->data = nullptr;
        message->place = kPayloadInRing;
        return true;
    });
}

// Each payload of the channel in the store or the ring gets a block of its
// own; the ring's moved payloads are taken off its front as they go, oldest
// first, so the ring ends empty of them.
void MoveHeldPayloadsToBlocks(InputChannel *channel) {
    auto move = [channel](ChannelMessage *message) -> ChannelMessage * {
        if (message->place == kPayloadInBlock) return message;
        ChannelMessage *moved = static_cast<ChannelMessage *>(Allocate(sizeof(ChannelMessage) + message->length));
        if (moved != nullptr) {
            *moved = *message;
            moved->place = kPayloadInBlock;
            moved->data = message->length > 0 ? reinterpret_cast<uint8_t *>(moved + 1) : nullptr;
            if (message->place == kPayloadInStore && message->length > 0) {
                std::memcpy(moved->data, message->data, message->length);
            } else if (message->place == kPayloadInRing) {
                RingPeek(channel->ring, moved->data, 0, message->length);
            }
        }
        ReleaseChannelMessage(channel, message);
        return moved;
    };
    if (channel->current != nullptr) channel->current = move(channel->current);
    uint32_t queued = ListCount(channel->messages);
    for (uint32_t i = 0; i < queued; ++i) {
        ChannelMessage *message = static_cast<ChannelMessage *>(ListPopHead(channel->messages));
        uint32_t length = message->length;
        ChannelMessage *moved = move(message);
        if (moved == nullptr || ListAppend(channel->messages, moved) == nullptr) {
            channel->queuedBytes -= length;
            FreeChannelMessage(moved);
        }
    }
}

void MovePayloadsOutOfStore() {
    List *lists[2] = {InputRegistry, RetiredChannels};
    for (List *list : lists) {
        for (void *e = ListFirst(list); e != nullptr; e = ListNext(list, e)) {
            InputChannel *channel = static_cast<InputChannel *>(e);
            if (channel->type == kInputChannelType) MoveHeldPayloadsToBlocks(channel);
        }
    }
}

// File mode: a fresh reading handle on the record file (the open error is
// reported by the record file); memory mode: the oldest chunk of the store.
// Leaves the channel's ring and queue alone.
void SelectChannelStore(InputChannel *channel) {
    CloseChannelFile(channel);
    channel->headerState = 0;
    if (MemoryMode()) {
        channel->storePos = StoreOldestStart();
    } else {
        channel->fileHandle = OpenRecordFileForReading();
        channel->storePos = nullptr;
    }
}

// Null when the record, its name, queue or ring cannot be allocated, or the
// registry cannot take it; nothing is left behind then.
InputChannel *CreateInputChannel(uint32_t address, const char *name, uint32_t ProcID) {
    InputChannel *channel = static_cast<InputChannel *>(AllocateZero(sizeof(InputChannel)));
    if (channel == nullptr) return nullptr;
    channel->type = kInputChannelType;
    channel->address = address;
    channel->ProcID = ProcID;
    channel->fileHandle = kNoFileHandle;
    channel->name = CopyText(name);
    channel->messages = ListCreate(0);
    channel->ring = RingCreate(mainBufferSize);
    if (channel->name == nullptr || channel->messages == nullptr || channel->ring == nullptr ||
        !EnsureRegistry(&InputRegistry)) {
        FreeInputRecord(channel);
        return nullptr;
    }
    SelectChannelStore(channel);
    if (ListPushFront(InputRegistry, channel) == nullptr) {
        FreeInputRecord(channel);
        return nullptr;
    }
    return channel;
}

// Null when the record, its name or ring cannot be allocated, or the
// registry cannot take it; nothing is left behind then.
OutputChannel *CreateOutputChannel(uint32_t address, const char *name, uint32_t ProcID) {
    OutputChannel *channel = static_cast<OutputChannel *>(AllocateZero(sizeof(OutputChannel)));
    if (channel == nullptr) return nullptr;
    channel->type = kOutputChannelType;
    channel->address = address;
    channel->ProcID = ProcID;
    channel->name = CopyText(name);
    channel->ring = RingCreate(mainBufferSize);
    if (channel->name == nullptr || channel->ring == nullptr ||
        !EnsureRegistry(&OutputRegistry) || ListAppend(OutputRegistry, channel) == nullptr) {
        FreeOutputRecord(channel);
        return nullptr;
    }
    return channel;
}

// Removes the channel from the input registry (or the retired records) and
// frees it with everything it holds. Null is ignored.
void DestroyInputChannel(InputChannel *channel) {
    if (channel == nullptr) return;
    if (ListRemove(InputRegistry, channel) == nullptr) ListRemove(RetiredChannels, channel);
    FreeInputRecord(channel);
}

// Null when there is no such channel or no registry.
OutputChannel *FindOutputChannel(uint32_t address, uint32_t ProcID) {
    for (void *e = ListFirst(OutputRegistry); e != nullptr; e = ListNext(OutputRegistry, e)) {
        OutputChannel *channel = static_cast<OutputChannel *>(e);
        if (channel->address == address && channel->ProcID == ProcID) return channel;
    }
    return nullptr;
}

// InputChannels first (ProcID 0xFFFFFFFF matches any processor), then
// OutputChannels (ProcID 0 matches any processor); null when none matches.
void *FindChannel(uint32_t address, uint32_t ProcID) {
    for (void *e = ListFirst(InputRegistry); e != nullptr; e = ListNext(InputRegistry, e)) {
        InputChannel *channel = static_cast<InputChannel *>(e);
        if (channel->address == address && (channel->ProcID == ProcID || ProcID == 0xFFFFFFFFu)) return channel;
    }
    for (void *e = ListFirst(OutputRegistry); e != nullptr; e = ListNext(OutputRegistry, e)) {
        OutputChannel *channel = static_cast<OutputChannel *>(e);
        if (channel->address == address && (channel->ProcID == ProcID || ProcID == 0)) return channel;
    }
    return nullptr;
}

// Drops every byte and message the channel holds and places it at the start
// of the data held: the oldest chunk of the store, or (file mode) the record
// file from its version word at the next fetch. Null is ignored.
void ResetInputChannel(InputChannel *channel) {
    if (channel == nullptr) return;
    RingSkip(channel->ring, RingCount(channel->ring));
    DropChannelMessages(channel);
    channel->msgNumber = 0;
    channel->msgsRead = 0;
    CloseChannelFile(channel);
    channel->headerState = 0;
    channel->storePos = StoreOldestStart();
}

// Every InputChannel of the processor, or of every processor for 0. Makes the
// registry when it is missing (nothing else happens when that fails).
void ResetInputChannels(uint32_t ProcID) {
    if (!EnsureRegistry(&InputRegistry)) return;
    for (void *e = ListFirst(InputRegistry); e != nullptr; e = ListNext(InputRegistry, e)) {
        InputChannel *channel = static_cast<InputChannel *>(e);
        if (ProcID == 0 || channel->ProcID == ProcID) ResetInputChannel(channel);
    }
}

// The handle is closed rather than moved back to the start: the file now at
// the path may be another one than the handle was opened on (removed and made
// anew), and the next pull opens whatever the recording writes. Not on any
// per-message path: called only when a recording empties the file.
void RestartChannelsOnEmptiedFile() {
    for (void *e = ListFirst(InputRegistry); e != nullptr; e = ListNext(InputRegistry, e)) {
        InputChannel *channel = static_cast<InputChannel *>(e);
        if (channel->fileHandle < 0) continue;
        if (channel->ringHeld > 0) MoveHeldPayloadsToBlocks(channel);
        RingSkip(channel->ring, RingCount(channel->ring));
        CloseChannelFile(channel);
        channel->headerState = 0;
    }
}

// Not on any per-message path: called only when an appending open cuts the file.
void PlaceChannelsBeforeCut(int64_t cut) {
    for (void *e = ListFirst(InputRegistry); e != nullptr; e = ListNext(InputRegistry, e)) {
        InputChannel *channel = static_cast<InputChannel *>(e);
        if (channel->fileHandle < 0) continue;
        int64_t position = gPlatform.seekFile(channel->fileHandle, 0, kSeekCurrent);
        if (position >= 0 && position <= cut) continue;
        if (channel->ringHeld > 0) MoveHeldPayloadsToBlocks(channel);
        // The ring's unparsed bytes begin at a message, at or before the cut.
        int64_t start = position - static_cast<int64_t>(RingCount(channel->ring));
        if (start > cut) start = cut;
        if (start < 4) {  // nothing but the version word is left: read it again
            start = 0;
            channel->headerState = 0;
        }
        RingSkip(channel->ring, RingCount(channel->ring));
        if (position >= 0 && gPlatform.seekFile(channel->fileHandle, start, kSeekSet) >= 0) continue;
        ReportError(kCategoryGeneral, InternalError);
        CloseChannelFile(channel);
        channel->headerState = 0;
    }
}

uint32_t gOutputResets = 0;

// Frees the pending requests unserved and drops the buffered bytes. Null is ignored.
void ResetOutputChannel(OutputChannel *channel) {
    if (channel == nullptr) return;
    gOutputResets++;
    while (FifoCount(&channel->requests) > 0) FreePendingReadRequest(RequestOf(FifoPopHead(&channel->requests)));
    RingSkip(channel->ring, RingCount(channel->ring));
    channel->requestedBytes = 0;
    channel->sendCount = 0;
}

// Every OutputChannel of the processor, or of every processor for 0. Makes
// the registry when it is missing (nothing else happens when that fails).
void ResetOutputChannels(uint32_t ProcID) {
    if (!EnsureRegistry(&OutputRegistry)) return;
    for (void *e = ListFirst(OutputRegistry); e != nullptr; e = ListNext(OutputRegistry, e)) {
        OutputChannel *channel = static_cast<OutputChannel *>(e);
        if (ProcID == 0 || channel->ProcID == ProcID) ResetOutputChannel(channel);
    }
}

// InputChannel: payload bytes queued (the current message excluded).
// OutputChannel: buffered bytes minus requested bytes, negative while the
// target waits for more than is buffered. 0 for null or any other kind.
int32_t PendingBytes(const void *channel) {
    if (channel == nullptr) return 0;
    uint32_t type = ChannelTypeOf(channel);
    if (type == kInputChannelType) {
        // The sum as 32 bits, as the queued lengths would add up in them.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<const InputChannel *>(channel)->queuedBytes));
    }
    if (type == kOutputChannelType) return OutputPendingBytes(static_cast<const OutputChannel *>(channel));
    return 0;
}

// The registries' list headers go; the channel records in them stay
// allocated among the retired ones, because host applications may still hold
// their handles (every call on them then finds the processor not live, and
// closing an InputChannel still frees it). No lookup finds them any more:
// records of a later open are made anew, and they hold no store chunk.
void DropRegistries() {
    DropRegistry(&OutputRegistry);
    DropRegistry(&InputRegistry);
}

}  // namespace kobu

using namespace kobu;

// -1 when the processor is not live (no trace then), for a null name or out
// pointer, an unknown type, or an allocation failure; nothing is opened then.
extern "C" KOBU_API int32_t KOBU_OpenChannel(HpidRecord *hpid, uint32_t type, const char *name, uint32_t address,
                                             void **channel, uint32_t endian) {
    uint32_t ProcID = ProcIdOf(hpid);
    if (!IsLiveProcessor(ProcID)) return kChanBad;
    if (name == nullptr || channel == nullptr) return kChanBad;
    if (std::strcmp(name, kAllChannelsName) == 0) {
        type = kInputChannelType;
        address = kAllChannelsAddress;
    }
    Trace(KOBU_TRACE_CHANOPEN, TracePointer(name), TraceNumber(address));
    if (type == kInputChannelType) {
        InputChannel *input = CreateInputChannel(address, name, ProcID);
        if (input == nullptr) return kChanBad;
        *channel = input;
        SetProcessorEndian(ProcID, endian);
        // While recording, a channel opened before its target has run reads
        // only what comes from now on; otherwise it starts at the beginning.
        if (!MemoryMode() && fileOpenMode != 0 && ChannelProcessorsNotRunYet(input)) SkipToEnd(input);
        return kChanOk;
    }
    if (type == kOutputChannelType) {
        OutputChannel *output = FindOutputChannel(address, ProcID);
        if (output == nullptr) output = CreateOutputChannel(address, name, ProcID);
        if (output == nullptr) return kChanBad;
        output->closed = 0;
        SetProcessorEndian(ProcID, endian);
        *channel = output;
        return kChanOk;
    }
    return kChanBad;
}

// -1 for a null handle or an unknown kind. An OutputChannel is only marked
// closed; an InputChannel is moved to the end of the data (releasing store
// chunks only it held) and freed.
extern "C" KOBU_API int32_t KOBU_CloseChannel(void *channel) {
    uint32_t address = channel != nullptr ? ChannelAddressOf(channel) : 0;
    uint32_t type = channel != nullptr ? ChannelTypeOf(channel) : 0;
    Trace(KOBU_TRACE_CHANCLOSE, TraceNumber(address), TraceNumber(type));
    if (channel == nullptr) return kChanBad;
    if (type == kOutputChannelType) {
        static_cast<OutputChannel *>(channel)->closed = 1;
        return kChanOk;
    }
    if (type == kInputChannelType) {
        InputChannel *input = static_cast<InputChannel *>(channel);
        SkipToEnd(input);
        DestroyInputChannel(input);
        return kChanOk;
    }
    return kChanBad;
}

// -1 when the processor is not live; else the result of the target write.
extern "C" KOBU_API int32_t KOBU_EnableChannel(HpidRecord *hpid, uint32_t, uint32_t address) {
    uint32_t ProcID = ProcIdOf(hpid);
    if (!IsLiveProcessor(ProcID)) return kChanBad;
    return WriteTargetWord(address, 0, kChannelEnableWord, ProcID);
}

// -1 when the processor is not live; else the result of the target write.
extern "C" KOBU_API int32_t KOBU_DisableChannel(HpidRecord *hpid, uint32_t, uint32_t address) {
    uint32_t ProcID = ProcIdOf(hpid);
    if (!IsLiveProcessor(ProcID)) return kChanBad;
    return WriteTargetWord(address, 0, 0, ProcID);
}

// -1 when the processor is not live or status is null (the target is not
// read then); a failed target read is returned unchanged, status untouched.
extern "C" KOBU_API int32_t KOBU_ChannelStatus(HpidRecord *hpid, uint32_t, uint32_t address, uint32_t *status) {
    uint32_t ProcID = ProcIdOf(hpid);
    if (!IsLiveProcessor(ProcID)) return kChanBad;
    if (status == nullptr) return kChanBad;
    uint32_t word = 0;
    int32_t rc = ReadTargetWord(address, 0, &word, ProcID);
    if (rc != 0) return rc;
    *status = (word == kChannelEnableWord) ? 0 : 1;
    return kChanOk;
}
