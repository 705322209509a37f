// Host-to-target delivery: SendEntry transfers, the per-processor SendQueue,
// SendData, trg_data_send on the driver and mailbox paths, and the host
// buffers that carry a transfer's bytes.
#ifndef KOBU_PROTOCOL_DELIVERY_H
#define KOBU_PROTOCOL_DELIVERY_H

#include <cstddef>
#include <cstdint>

#include <cstring>

#include "foundation/block_cache.h"
#include "foundation/fifo.h"
#include "kobu.h"
#include "processors/processor_table.h"

namespace kobu {

struct SendEntry {
    uint8_t *host_buffer;     // the bytes; owned; num_bytes raised to a multiple of WordSize
    uint32_t num_bytes;       // bytes to deliver
    uint32_t target_buffer;   // target address receiving the bytes
    uint32_t notify_func;     // completion value written back to the target
    uint32_t notify_param;    // the channel address
    uint8_t partial;          // fewer bytes than requested
    uint32_t trg_count_addr;  // notify_param + AccessSize / AddrUnit
    uint32_t ProcID;          // the processor
    uint8_t converted;        // host_buffer already put into the target's data byte order
};

// In front of every host buffer: its size, and the room for the SendEntry
// that carries it and its place in the SendQueue (SendData builds the entry
// there, so that a queued transfer is one block; releasing the host buffer
// releases the entry with it).
struct HostBufferHeader {
    FifoLink link;    // place in the processor's SendQueue, once queued
    size_t size;      // bytes of the host buffer behind the header
    SendEntry entry;  // the entry of the transfer, once SendData queued it
};
// The header's bytes, a multiple of 16 so that the buffer is as aligned as its block.
constexpr size_t kHostBufferHeader = (sizeof(HostBufferHeader) + 15) / 16 * 16;
static_assert(offsetof(HostBufferHeader, link) == 0, "a queued transfer's link starts its block");

// The bytes a host buffer for n bytes holds on this processor: n raised to a
// multiple of WordSize (no rounding without an instance or for WordSize 0).
// 64-bit, so that the caller can see a size that does not fit 32 bits.
inline uint64_t HostBufferBytes(uint32_t n, const ProcInstance *inst) {
    uint64_t unit = inst != nullptr && inst->WordSize != 0 ? inst->WordSize : 1;
    uint64_t raised = static_cast<uint64_t>(n) + unit - 1;
    // Word sizes are powers of two in practice: a mask instead of a division.
    return (unit & (unit - 1)) == 0 ? raised & ~(unit - 1) : raised / unit * unit;
}

// A host buffer for n transfer bytes: n raised to a multiple of the
// processor's WordSize, zero-filled tail. Null on failure or overflow.
uint8_t *AllocateHostBuffer(uint32_t n, uint32_t ProcID);
int32_t SendData(uint8_t *host_buffer, uint32_t num_bytes, uint32_t target_buffer, uint32_t notify_func,
                 uint32_t notify_param, uint8_t partial, uint32_t ProcID);
int32_t trg_data_send(SendEntry *entry, uint32_t ProcID, uint8_t *more);
void ReleaseSendEntry(SendEntry *entry);  // its host_buffer, then the entry
void SendAtOnce(SendEntry *entry, uint32_t ProcID);               // SendData's Wendra step
void QueueSendEntry(ProcInstance *inst, HostBufferHeader *header);  // SendData's step without a queue

// The SendQueue of an instance (a Fifo of HostBufferHeaders; made by
// registration, so null only before it or after DiscardSendQueue).
inline Fifo *SendQueueOf(const ProcInstance *inst) { return static_cast<Fifo *>(inst->SendQueue); }
// The entry of a queued transfer.
inline SendEntry *QueuedEntry(FifoLink *link) { return &reinterpret_cast<HostBufferHeader *>(link)->entry; }

// The rest of this section runs once per transfer, so it is inline.

// AllocateHostBuffer for the processor's instance already looked up (null:
// no rounding). The block carries its size in a header in front of the
// buffer, so that ReleaseHostBuffer can hand it back to the block cache.
inline uint8_t *AllocateHostBufferFor(uint32_t n, const ProcInstance *inst) {
    uint64_t bytes = HostBufferBytes(n, inst);
    if (bytes > UINT32_MAX) return nullptr;
    size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
    uint8_t *block = static_cast<uint8_t *>(TakeBlock(kHostBufferBlocks, kHostBufferHeader + size));
    if (block == nullptr) return nullptr;
    reinterpret_cast<HostBufferHeader *>(block)->size = size;
    uint8_t *buffer = block + kHostBufferHeader;
    if (size > n) std::memset(buffer + n, 0, size - n);
    return buffer;
}

// The block of a host buffer (its header first) back to the block cache.
inline void ReleaseHostBufferBlock(uint8_t *block) {
    GiveBlock(kHostBufferBlocks, block, kHostBufferHeader + reinterpret_cast<HostBufferHeader *>(block)->size);
}

// Every host buffer is given back through here (its block is reused); null
// is ignored.
inline void ReleaseHostBuffer(uint8_t *buffer) {
    if (buffer == nullptr) return;
    ReleaseHostBufferBlock(buffer - kHostBufferHeader);
}

// Releases a transfer taken off a SendQueue: its link is the start of its
// host buffer's block, so no pointer to the buffer is needed.
inline void ReleaseQueuedTransfer(FifoLink *link) { ReleaseHostBufferBlock(reinterpret_cast<uint8_t *>(link)); }

// SendData from its enabled and link-ready test on, for the instance of a
// registered ProcID (LiveInstance gave it, and no driver ran since) and a
// host buffer that is there: the write's caller's-bytes path, which checked
// both before it allocated the buffer.
inline int32_t SendDataToLive(ProcInstance *inst, uint8_t *host_buffer, uint32_t num_bytes, uint32_t target_buffer,
                              uint32_t notify_func, uint32_t notify_param, uint8_t partial, uint32_t ProcID) {
    if (inst->Enabled != 1 || inst->LinkReady != 1) {
        ReleaseHostBuffer(host_buffer);
        return -1;
    }
    uint32_t addrUnit = inst->AddrUnit != 0 ? inst->AddrUnit : 1;
    // The entry lives in the host buffer's header: no block of its own, and
    // the header's link queues it.
    HostBufferHeader *header = reinterpret_cast<HostBufferHeader *>(host_buffer - kHostBufferHeader);
    SendEntry *entry = &header->entry;
    entry->host_buffer = host_buffer;
    entry->num_bytes = num_bytes;
    entry->target_buffer = target_buffer;
    entry->notify_func = notify_func;
    entry->notify_param = notify_param;
    entry->partial = partial;
    entry->trg_count_addr = notify_param + (addrUnit == 1 ? inst->AccessSize : inst->AccessSize / addrUnit);
    entry->ProcID = ProcID;
    entry->converted = 0;
    if (inst->DvrType == KOBU_DRIVER_WENDRA) {
        SendAtOnce(entry, ProcID);
    } else if (inst->SendQueue != nullptr) {
        FifoAppend(SendQueueOf(inst), &header->link);
    } else {
        QueueSendEntry(inst, header);
    }
    return 0;
}

// SendData with the instance of ProcID already looked up (LookupInstance(ProcID)).
inline int32_t SendDataTo(ProcInstance *inst, uint8_t *host_buffer, uint32_t num_bytes, uint32_t target_buffer,
                          uint32_t notify_func, uint32_t notify_param, uint8_t partial, uint32_t ProcID) {
    if (host_buffer == nullptr) return -1;
    if (!IsRegisteredProcessor(ProcID) || inst == nullptr) {
        ReleaseHostBuffer(host_buffer);
        return -1;
    }
    return SendDataToLive(inst, host_buffer, num_bytes, target_buffer, notify_func, notify_param, partial, ProcID);
}

// Puts the entry's bytes into the processor's data byte order: each whole
// WordSize unit inside num_bytes reversed when Endian differs from DataEndian
// (a trailing partial unit stays as written, so no byte leaves the transfer). Runs
// at most once per entry (converted), so a retried delivery, by either path,
// hands the target the same bytes. Both delivery paths call it.
// Nothing for an entry already converted, the same byte order on both sides
// or a WordSize of 0; inline, as most transfers need nothing.
void ConvertTransferBytes(SendEntry *entry, const ProcInstance *inst);
inline void ConvertTransferOnce(SendEntry *entry, const ProcInstance *inst) {
    if (entry->converted != 0 || inst->Endian == inst->DataEndian || inst->WordSize == 0) return;
    ConvertTransferBytes(entry, inst);
}
// Counts the times queued transfers were dropped or a queue went (every
// EmptySendQueue, so every reset, registration and unregistration too): a loop
// that calls a driver reads it before and after, because the driver may have
// called back into the server meanwhile and dropped the entry it holds.
extern uint32_t gSendQueueChanges;
// Releases every queued entry undelivered; the queue itself stays.
void EmptySendQueue(ProcInstance *inst);
// Releases every queued entry and the queue; SendQueue becomes null.
void DiscardSendQueue(ProcInstance *inst);
// Mailbox mode needs word accesses that carry a whole 32-bit word: true for
// the families whose 4-byte accesses do (Zorin, Mavra).
bool CarriesMailboxWords(const ProcInstance *inst);

}  // namespace kobu

#endif
