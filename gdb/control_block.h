// control_block.h - the firmware's control block as the host reads it.
//
// The layout is that of docs/target-protocol.md: a 96-byte block of 32-bit
// words in the target's byte order, found at an address, by scanning RAM
// for its magic, or through the firmware's symbol. Nothing read from the
// target is trusted: every address, size and offset is checked before use.
#ifndef KOBU_GDB_CONTROL_BLOCK_H
#define KOBU_GDB_CONTROL_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "target_memory.h"

// Offsets of the control block's words.
enum ControlBlockOffset : uint32_t {
    CB_MAGIC = 0,
    CB_VERSION = 16,
    CB_SIZE = 20,
    CB_BOOT_COUNT = 24,
    CB_HOST_TOKEN = 28,
    CB_FLOW = 32,
    CB_DROPPED = 36,
    CB_OFFERED = 40,
    CB_ACTIVE = 44,
    CB_CHANNEL_COUNT = 48,
    CB_CHANNELS = 52,
    CB_UP_RING = 56,
    CB_DOWN_RING = 60,
    CB_MB_MSGPTR = 64,
    CB_MB_FLAG = 68,
    CB_MB_CHANWORD = 72,
    CB_MB_SLOT = 76,
    CB_MB_SLOT_SIZE = 80,
    CB_MAX_MESSAGE = 84,
    CB_BYTES = 96,
};

// Offsets in a ring header and a channel descriptor.
enum RingOffset : uint32_t { RING_BUFFER = 0, RING_SIZE = 4, RING_WRITE = 8, RING_READ = 12, RING_HEADER_BYTES = 16 };
enum ChannelOffset : uint32_t { CHAN_ENABLE = 0, CHAN_COUNT = 4, CHAN_NAME = 8, CHAN_INFO = 12, CHAN_BYTES = 16 };

#define KOBU_CB_MAGIC "KOBU-CONTROL-BLK"
#define KOBU_CB_VERSION 1u
#define KOBU_CB_MAX_CHANNELS 256u
#define KOBU_CB_OFFER_RING 1u
#define KOBU_CB_OFFER_MAILBOX 2u

struct RingInfo {
    uint32_t header;           // address of the ring's header; 0 when there is no ring
    uint32_t buffer, size;
};

struct ControlBlock {
    uint32_t address;
    uint32_t bootCount, hostToken, flow, dropped;
    uint32_t offered, active;
    uint32_t channelCount, channels;
    RingInfo up, down;
    uint32_t mbSlot, mbSlotSize, maxMessage;
};

// Reads a 32-bit word in the target's byte order, and writes one.
uint32_t LoadTargetWord(const uint8_t *p, bool bigEndian);
void StoreTargetWord(uint8_t *p, uint32_t value, bool bigEndian);

// True when the 96 bytes start with the magic.
bool HasControlBlockMagic(const uint8_t *bytes);

// Decodes and checks the block's 96 bytes (read at address): magic, version,
// size, offered and active transports, the channel table, the ring headers,
// the slot, and that
// every named region lies inside one of the plain RAM ranges when any are
// given. Returns true with *out filled, or false with why (one line) set
// and *out unchanged.
bool DecodeControlBlock(const uint8_t *bytes, uint32_t address, bool bigEndian, const MemRange *ram, size_t ramCount,
                        ControlBlock *out, char *why, size_t whySize);

// Reads the block at address and decodes it as above. Returns 0, an
// RspStatus when the read failed, 2 for a block of another version, or 1
// when the bytes are no valid block otherwise (why says why).
int ReadControlBlock(TargetMemory *m, uint32_t address, bool bigEndian, const MemRange *ram, size_t ramCount,
                     ControlBlock *out, char *why, size_t whySize);

// Scans [start, start + length) for the magic at 4-byte steps, in blocks of
// the memory's block limit. Returns 0 with *found set, 1 when no block is
// there, or an RspStatus.
int ScanForControlBlock(TargetMemory *m, uint32_t start, uint32_t length, uint32_t *found);

#endif
