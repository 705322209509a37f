// ring_transport.h - the host's side of the firmware's up and down rings.
//
// Both rings are byte rings in target RAM with a 16-byte header (buffer,
// size, write, read); records are padded to 4 bytes and may wrap. The host
// reads the up ring in one block per poll and hands each record on; it
// writes each host-to-target transfer into the down ring and then the write
// offset, which completes it (docs/target-protocol.md).
#ifndef KOBU_GDB_RING_TRANSPORT_H
#define KOBU_GDB_RING_TRANSPORT_H

#include <cstdint>
#include <vector>

#include "control_block.h"
#include "target_memory.h"

// How a record's length is read: the count field's width at offset 0 and
// the bytes per count unit (the family's raw message header).
struct RecordFormat {
    bool bigEndian;
    uint32_t countWidth;   // 4 or 2
    uint32_t unit;         // 1 or 2
    uint32_t maxMessage;   // longest record accepted, bytes
};

// Called for each whole record of the up ring; returns false to stop before
// it (the record stays in the ring for the next poll).
typedef bool (*RecordSink)(const uint8_t *record, uint32_t length, void *context);

struct DrainResult {
    uint32_t used;         // bytes the ring held
    uint32_t taken;        // bytes consumed (records and their padding)
    uint32_t records;      // records handed on
    bool broken;           // a record made no sense; the ring was skipped to its write offset
};

// Drains the up ring once: reads its header and the bytes between read and
// write, hands each record to sink, then writes the new read offset. A
// record that makes no sense, or a read offset out of range, skips the ring
// to its write offset (result->broken).
// Returns 0 or an RspStatus (nothing is consumed when a read fails).
int DrainUpRing(TargetMemory *m, const RingInfo &ring, const RecordFormat &format, std::vector<uint8_t> &scratch,
                RecordSink sink, void *context, DrainResult *result);

// Puts one transfer into the down ring: record header (length, chan,
// notify, bytes with bit 31 for a partial transfer), data, padding, then
// the write offset. Returns 0 when it is in, 1 when the ring has no room
// for it now (nothing written), or an RspStatus.
int PutDownRing(TargetMemory *m, const RingInfo &ring, bool bigEndian, uint32_t chan, uint32_t notify, bool partial,
                const uint8_t *data, uint32_t length, std::vector<uint8_t> &scratch);

#endif
