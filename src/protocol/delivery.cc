// Host-to-target delivery. Every served read request becomes a SendEntry that
// SendData queues on the processor's SendQueue (or, for a Wendra driver,
// delivers at once). KOBU_Process_Data_Queue, the driver's poll, first copies
// one target-to-host message out of the target mailbox when mailbox polling is
// on, then delivers queued entries through the driver or the mailbox words.
#include "protocol/delivery.h"

#include <cstring>

#include "control/errors.h"
#include "foundation/block_cache.h"
#include "foundation/fifo.h"
#include "platform/platform.h"
#include "processors/family_ops.h"
#include "processors/processor_table.h"
#include "processors/registration.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"

namespace kobu {

namespace {

constexpr uint32_t kMailboxWordBytes = 4;
constexpr uint32_t kMaxMailboxMessage = 65535;  // what the 16-bit header count can frame

// 1 while KOBU_Process_Data_Queue runs for the ProcID of that index (the
// low 16 bits). A poll that the driver starts from inside a callback of the
// running one would deliver the same queue head again. (A ProcID that
// LookupInstance sends to entry 0 borrows processor 1's instance, but it is
// not registered, so its poll delivers nothing and pops nothing.)
uint8_t pollRunning[kTableSize];

// The index of pollRunning for a ProcID.
inline uint32_t PollSlot(uint32_t ProcID) { return ProcID & (kTableSize - 1); }

// True while the entry served and the instance are still there: no send
// queue was emptied or dropped since `changes` was read (every reset,
// registration and unregistration empties one, and every release of an
// instance drops its queue first).
inline bool StillServing(uint32_t changes) { return gSendQueueChanges == changes; }

// A 32-bit word in the target's byte order, from a host number.
uint32_t ToTargetWord(uint32_t value, uint32_t ProcID) {
    uint32_t word = 0;
    ConvertWord(&value, 4, &word, 4, ProcID);
    return word;
}

// The i-th 32-bit word of the entry's host buffer as a host word; bytes past
// the buffer (there are none for a mailbox-capable family) read as zero.
uint32_t HostBufferWord(const SendEntry *entry, uint32_t i, const ProcInstance *inst) {
    uint64_t held = HostBufferBytes(entry->num_bytes, inst);
    uint64_t offset = static_cast<uint64_t>(i) * kMailboxWordBytes;
    uint8_t bytes[kMailboxWordBytes] = {0, 0, 0, 0};
    if (offset < held) {
        uint64_t n = held - offset < kMailboxWordBytes ? held - offset : kMailboxWordBytes;
        std::memcpy(bytes, entry->host_buffer + offset, static_cast<size_t>(n));
    }
    return LoadU32(bytes);
}

// Mailbox delivery of one entry. The flag word must be 0 (else -1, busy);
// then the channel word, the data words (the bytes in the target's data
// order, as the driver path hands them over), the count of a partial transfer
// and the completion value in the flag word last. The first failed access ends
// the delivery with its result; what was written stays written, and the flag
// word tells the target nothing is complete. Every access calls the driver,
// which may call back in: when the entry or the instance went meanwhile, the
// delivery ends with -1 and neither is touched again. Out of line, like the
// mailbox intake: the driver path should not carry its frame.
[[gnu::noinline]] int32_t SendThroughMailbox(SendEntry *entry, const ProcInstance *inst, uint32_t ProcID) {
    if (!CarriesMailboxWords(inst)) {
        return -1;
    }
    const uint32_t changes = gSendQueueChanges;
    uint32_t flag = 0;
    int32_t rc = ReadTargetWord(inst->FlagAddr, 0, &flag, ProcID);
    if (!StillServing(changes)) {
        return -1;
    }
    if (rc != 0) {
        return rc;
    }
    if (flag != 0) {
        return -1;
    }
    rc = WriteTargetWord(inst->ChanWordAddr, 0, ToTargetWord(entry->notify_param, ProcID), ProcID);
    if (!StillServing(changes)) {
        return -1;
    }
    if (rc != 0) {
        return rc;
    }
    // The data words go out as raw bytes, so the bytes themselves must be in
    // the target's data order first, exactly as on the driver path.
    ConvertTransferOnce(entry, inst);
    uint32_t units = static_cast<uint32_t>((static_cast<uint64_t>(entry->num_bytes) + inst->AccessSize - 1) /
                                           inst->AccessSize);
    for (uint32_t i = 0; i < units; i++) {
        rc = WriteTargetWord(entry->target_buffer, i * inst->AccessSize, HostBufferWord(entry, i, inst), ProcID);
        if (!StillServing(changes)) {
            return -1;
        }
        if (rc != 0) {
            return rc;
        }
    }
    if (entry->partial != 0) {
        rc = WriteTargetWord(entry->trg_count_addr, 0, ToTargetWord(entry->num_bytes, ProcID), ProcID);
        if (!StillServing(changes)) {
            return -1;
        }
        if (rc != 0) {
            return rc;
        }
    }
    rc = WriteTargetWord(inst->FlagAddr, 0, ToTargetWord(entry->notify_func, ProcID), ProcID);
    return StillServing(changes) ? rc : -1;
}

// Reads one target word at base + byteOffset and converts it to a host number.
int32_t ReadMailboxWord(uint32_t base, uint32_t byteOffset, uint32_t *value, uint32_t ProcID) {
    uint32_t raw = 0;
    int32_t rc = ReadTargetWord(base, byteOffset, &raw, ProcID);
    if (rc == 0) {
        ConvertWord(&raw, 4, value, 4, ProcID);
    }
    return rc;
}

// Copies the message the target left at MsgPtrAddr into a framed buffer and
// hands it to KOBU_Process_Buffer, then frees the slot (MsgPtrAddr = 0).
// 0 when there is no message or it was processed; -1 for a length above 65535
// (code 7, before the body is read), a failed copy allocation or a failed
// processing; else the failed access's result. On every failure the message
// stays in the target and MsgPtrAddr keeps its value. The word accesses and
// the processing call the driver, which may call back in: the slot is freed
// through the instance as it is after them, and -1 when that instance went or
// has no mailbox (a new one, registered since).
// Out of line: the driver's poll without mailbox polling should not carry its frame.
[[gnu::noinline]] int32_t TakeMailboxMessage(const ProcInstance *inst, uint32_t ProcID) {
    if (!CarriesMailboxWords(inst)) {
        return -1;
    }
    const uint32_t changes = gSendQueueChanges;
    uint32_t message = 0;
    int32_t rc = ReadMailboxWord(inst->MsgPtrAddr, 0, &message, ProcID);
    if (rc != 0) {
        return rc;
    }
    if (static_cast<int32_t>(message) <= 0) {
        return 0;
    }
    uint32_t count = 0;
    rc = ReadMailboxWord(message, 0, &count, ProcID);
    if (rc != 0) {
        return rc;
    }
    if (count > kMaxMailboxMessage) {
        ReportError(kCategoryGeneral, DataStreamError);
        return -1;
    }
    uint32_t units = (count + kMailboxWordBytes - 1) / kMailboxWordBytes;
    uint32_t copyUnits = units < 2 ? 2 : units;
    uint8_t *copy = static_cast<uint8_t *>(AllocateZero(copyUnits * kMailboxWordBytes));
    if (copy == nullptr) {
        return -1;
    }
    StoreU32(copy, count | (ProcID << 16));
    uint32_t chanAddr = 0;
    rc = ReadMailboxWord(message, 4, &chanAddr, ProcID);
    StoreU32(copy + 4, chanAddr);
    bool readRequest = chanAddr == kReadRequestChannel;
    for (uint32_t i = 2; rc == 0 && i < units; i++) {
        uint32_t word = 0;
        rc = readRequest ? ReadMailboxWord(message, i * kMailboxWordBytes, &word, ProcID)
                         : ReadTargetWord(message, i * kMailboxWordBytes, &word, ProcID);
        StoreU32(copy + i * kMailboxWordBytes, word);
    }
    if (rc != 0) {
        Release(copy);
        return rc;
    }
    bool processed = KOBU_Process_Buffer(copy, count);
    Release(copy);
    if (!processed) {
        return -1;
    }
    if (!StillServing(changes)) {
        // A callback reset, registered or unregistered the processor: free the
        // slot through its instance as it is now, if that still has the mailbox.
        inst = LiveInstance(ProcID);
        if (inst == nullptr || inst->PollMode == 0 || !CarriesMailboxWords(inst)) {
            return -1;
        }
    }
    return WriteTargetWord(inst->MsgPtrAddr, 0, 0, ProcID);
}

// trg_data_send with the processor's instance already looked up.
int32_t DeliverEntry(SendEntry *entry, ProcInstance *inst, uint32_t ProcID, uint8_t *more) {
    if (entry == nullptr || inst == nullptr || !IsRegisteredProcessor(ProcID)) {
        return -1;
    }
    if (inst->PollMode == 0) {
        if (inst->ProcType >= kFamilyCount) {
            return -1;
        }
        return FamilyOpsTable[inst->ProcType].SendTransfer(entry, ProcID, more);
    }
    return SendThroughMailbox(entry, inst, ProcID);
}

// Delivers queued entries from the head: through the driver while it says it
// can take more, through the mailbox at most one per call (the target must
// clear the flag word before the next). A failed entry stays at the head.
// inst is the processor's instance; the loop keeps it, as it keeps the queue,
// as long as no queue changed (StillServing). A driver that reset, registered
// or unregistered the processor from inside its callback has dropped the
// entry with its queue, and maybe the instance: the poll then ends with -1
// and touches none of them again. (A nested poll of this processor, which
// would pop the head behind the loop's back, is refused by the caller.)
int32_t ServeSendQueue(ProcInstance *inst, uint32_t ProcID) {
    int32_t rc = 0;
    Fifo *queue = SendQueueOf(inst);
    for (FifoLink *link = FifoFirst(queue); link != nullptr; link = FifoFirst(queue)) {
        SendEntry *head = QueuedEntry(link);
        bool mailbox = inst->PollMode != 0;
        uint8_t more = 0;
        uint32_t changes = gSendQueueChanges;
        rc = DeliverEntry(head, inst, ProcID, &more);
        if (!StillServing(changes)) {
            return -1;
        }
        if (rc != 0) {
            break;
        }
        FifoPopHead(queue);
        ReleaseQueuedTransfer(link);
        if (mailbox || more == 0) {
            break;
        }
    }
    return rc;
}

}  // namespace

bool CarriesMailboxWords(const ProcInstance *inst) {
    return inst != nullptr && (inst->ProcType == KOBU_FAMILY_ZORIN || inst->ProcType == KOBU_FAMILY_MAVRA) &&
           inst->AccessSize == kMailboxWordBytes;
}

// Null when the rounded size does not fit 32 bits or memory is short.
uint8_t *AllocateHostBuffer(uint32_t n, uint32_t ProcID) { return AllocateHostBufferFor(n, LookupInstance(ProcID)); }

// Takes ownership of host_buffer (from AllocateHostBuffer) in every case. -1
// for a null host_buffer, and (buffer released, nothing queued) unless the
// processor is registered, enabled and its link is ready;
// otherwise 0, also when a Wendra delivery fails or the entry cannot be queued
// for lack of memory (the bytes are then lost).
int32_t SendData(uint8_t *host_buffer, uint32_t num_bytes, uint32_t target_buffer, uint32_t notify_func,
                 uint32_t notify_param, uint8_t partial, uint32_t ProcID) {
    return SendDataTo(LookupInstance(ProcID), host_buffer, num_bytes, target_buffer, notify_func, notify_param,
                      partial, ProcID);
}

// A Wendra driver is handed the entry at once; the host buffer goes back after.
void SendAtOnce(SendEntry *entry, uint32_t ProcID) {
    uint8_t more = 0;
    trg_data_send(entry, ProcID, &more);
    ReleaseHostBuffer(entry->host_buffer);
}

// For an instance whose queue is missing: makes it and queues the entry, or
// drops the entry when no queue can be made.
void QueueSendEntry(ProcInstance *inst, HostBufferHeader *header) {
    inst->SendQueue = FifoCreate();
    if (inst->SendQueue == nullptr) {
        ReleaseSendEntry(&header->entry);
        return;
    }
    FifoAppend(SendQueueOf(inst), &header->link);
}

// 0 when delivered; -1 for a missing entry, instance or registration, a
// family outside 0..4, a refused transfer or a busy flag word; else the result
// of the failed target access. The entry is never released here.
int32_t trg_data_send(SendEntry *entry, uint32_t ProcID, uint8_t *more) {
    return DeliverEntry(entry, LookupInstance(ProcID), ProcID, more);
}

// The host buffer holds the whole units (AllocateHostBuffer).
void ConvertTransferBytes(SendEntry *entry, const ProcInstance *inst) {
    // Whole units inside num_bytes only, as the intake does for received bytes:
    // reversing a trailing partial unit would move its bytes past num_bytes,
    // where the driver never takes them.
    const uint64_t unit = inst->WordSize;
    const uint64_t length = entry->num_bytes / unit * unit;
    for (uint64_t offset = 0; offset < length; offset += unit) {
        SwapBytes(entry->host_buffer + offset, static_cast<int32_t>(unit));
    }
    entry->converted = 1;
}

// A null entry is ignored.
void ReleaseSendEntry(SendEntry *entry) {
    if (entry == nullptr) {
        return;
    }
    // The entry is in its host buffer's header and goes with it.
    ReleaseHostBuffer(entry->host_buffer);
}

uint32_t gSendQueueChanges = 0;

// Nothing is delivered; an instance without a queue is left alone.
void EmptySendQueue(ProcInstance *inst) {
    if (inst == nullptr) {
        return;
    }
    gSendQueueChanges++;
    Fifo *queue = SendQueueOf(inst);
    while (FifoCount(queue) > 0) {
        ReleaseSendEntry(QueuedEntry(FifoPopHead(queue)));
    }
}

void DiscardSendQueue(ProcInstance *inst) {
    if (inst == nullptr) {
        return;
    }
    EmptySendQueue(inst);
    FifoDestroy(SendQueueOf(inst));
    inst->SendQueue = nullptr;
}

}  // namespace kobu

using namespace kobu;

namespace {

// KOBU_Process_Data_Queue while its flag is held.
int32_t PollProcessor(ProcInstance *inst, uint32_t ProcID) {
    if (inst->PollMode != 0) {
        int32_t rc = TakeMailboxMessage(inst, ProcID);
        if (rc != 0) {
            return rc;
        }
        // Processing the message may have served a read request at once or
        // the driver may have been called; take the instance again.
        inst = LookupInstance(ProcID);
        if (inst == nullptr) {
            return -1;
        }
    }
    return ServeSendQueue(inst, ProcID);
}

}  // namespace

// -1 without an instance, and -1 at once, changing nothing, while a poll of
// the same processor runs (the driver called in from one of its callbacks);
// otherwise the first failure of the mailbox intake (which then skips the
// queue service) or of the queue service (-1 also when a callback dropped the
// entry being delivered or the instance), else 0.
extern "C" KOBU_API int32_t KOBU_Process_Data_Queue(uint32_t ProcID) {
    ProcInstance *inst = LookupInstance(ProcID);
    const uint32_t slot = PollSlot(ProcID);
    if (inst == nullptr || pollRunning[slot] != 0) {
        return -1;
    }
    pollRunning[slot] = 1;
    int32_t rc = PollProcessor(inst, ProcID);
    pollRunning[slot] = 0;
    return rc;
}
