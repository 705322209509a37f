// Host-to-target delivery: SendEntry transfers, the per-processor SendQueue,
// SendData, trg_data_send on the driver and mailbox paths, and the host
// buffers that carry a transfer's bytes.
#ifndef KOBU_PROTOCOL_DELIVERY_H
#define KOBU_PROTOCOL_DELIVERY_H

#include <cstddef>
#include <cstdint>

#include "foundation/fifo.h"
#include "kobu.h"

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

// A host buffer for n transfer bytes: n raised to a multiple of the
// processor's WordSize, zero-filled tail. Null on failure or overflow.
uint8_t *AllocateHostBuffer(uint32_t n, uint32_t ProcID);
// The same for the processor's instance already looked up (null: no rounding).
uint8_t *AllocateHostBufferFor(uint32_t n, const ProcInstance *inst);
// Every host buffer is given back through here (its block is reused).
void ReleaseHostBuffer(uint8_t *buffer);
int32_t SendData(uint8_t *host_buffer, uint32_t num_bytes, uint32_t target_buffer, uint32_t notify_func,
                 uint32_t notify_param, uint8_t partial, uint32_t ProcID);
// SendData with the instance of ProcID already looked up (LookupInstance(ProcID)).
int32_t SendDataTo(ProcInstance *inst, uint8_t *host_buffer, uint32_t num_bytes, uint32_t target_buffer,
                   uint32_t notify_func, uint32_t notify_param, uint8_t partial, uint32_t ProcID);
int32_t trg_data_send(SendEntry *entry, uint32_t ProcID, uint8_t *more);
void ReleaseSendEntry(SendEntry *entry);  // its host_buffer, then the entry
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
// The SendQueue of an instance (a Fifo of HostBufferHeaders; made by
// registration, so null only before it or after DiscardSendQueue).
inline Fifo *SendQueueOf(const ProcInstance *inst) { return static_cast<Fifo *>(inst->SendQueue); }
// The entry of a queued transfer.
inline SendEntry *QueuedEntry(FifoLink *link) { return &reinterpret_cast<HostBufferHeader *>(link)->entry; }
// Releases every queued entry undelivered; the queue itself stays.
void EmptySendQueue(ProcInstance *inst);
// Releases every queued entry and the queue; SendQueue becomes null.
void DiscardSendQueue(ProcInstance *inst);
// Mailbox mode needs word accesses that carry a whole 32-bit word: true for
// the families whose 4-byte accesses do (Zorin, Mavra).
bool CarriesMailboxWords(const ProcInstance *inst);

}  // namespace kobu

#endif
