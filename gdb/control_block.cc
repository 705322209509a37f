// control_block.cc - the firmware's control block as the host reads it.
#include "control_block.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Decodes a 96-byte block of target memory into a ControlBlock and refuses it at the first field
// that breaks a rule. ScanForControlBlock yields a candidate address from the magic alone;
// ReadControlBlock then fetches the bytes there, has DecodeControlBlock check them, and follows
// the ring headers with ReadRing. Each word passes through LoadTargetWord, so the host's own byte
// order never matters. Results are built in a local copy and reach the caller only when the last
// check has passed.
uint32_t LoadTargetWord(const uint8_t *p, bool bigEndian) {
    if (bigEndian) return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// The lowest byte goes first or last by target order: for 0x11223344, i = 0 puts 0x44 in p[3] on a
// big-endian target and in p[0] otherwise.
void StoreTargetWord(uint8_t *p, uint32_t value, bool bigEndian) {
    for (int i = 0; i < 4; ++i) p[bigEndian ? 3 - i : i] = (uint8_t)(value >> (8 * i));
}

// The magic is exactly 16 characters, so the literal's terminating zero is not compared. The
// caller must supply at least 16 readable bytes.
bool HasControlBlockMagic(const uint8_t *bytes) { return std::memcmp(bytes, KOBU_CB_MAGIC, 16) == 0; }

// True when [address, address + length) lies inside one of the ranges, or
// when no range was given (then only the 32-bit wrap is refused).
static bool InsideRam(uint32_t address, uint64_t length, const MemRange *ram, size_t ramCount) {
    // The sum is 64 bits wide so that a wrap shows: 0xFFFFFFF0 + 0x20 gives 0x100000010 and is
    // refused, while a region ending exactly at 0x100000000 passes.
    uint64_t end = (uint64_t)address + length;
    if (end > 0x100000000ull) return false;
    if (ramCount == 0) return true;
    // One range must hold the whole region; a region that spans two adjoining ranges is refused.
    for (size_t i = 0; i < ramCount; ++i)
        if (address >= ram[i].start && end <= (uint64_t)ram[i].start + ram[i].length) return true;
    return false;
}

bool DecodeControlBlock(const uint8_t *b, uint32_t address, bool big, const MemRange *ram, size_t ramCount,
                        ControlBlock *out, char *why, size_t whySize) {
    auto word = [&](uint32_t offset) { return LoadTargetWord(b + offset, big); };
    auto fail = [&](const char *what) {
        std::snprintf(why, whySize, "control block at 0x%08x: %s", address, what);
        return false;
    };
    if (!HasControlBlockMagic(b)) return fail("no magic");
    if (word(CB_VERSION) != KOBU_CB_VERSION) return fail("version is not 1");
    // A larger size is accepted, but only the first 96 bytes are decoded.
    if (word(CB_SIZE) < CB_BYTES) return fail("size smaller than 96 bytes");
    if (!InsideRam(address, CB_BYTES, ram, ramCount)) return fail("outside the RAM range");
    // The rings' buffer and size stay zero here, since they live in the ring headers and ReadRing
    // fills them later.
    ControlBlock cb{};
    cb.address = address;
    cb.bootCount = word(CB_BOOT_COUNT);
    cb.hostToken = word(CB_HOST_TOKEN);
    cb.flow = word(CB_FLOW);
    cb.dropped = word(CB_DROPPED);
    cb.offered = word(CB_OFFERED);
    cb.active = word(CB_ACTIVE);
    cb.channelCount = word(CB_CHANNEL_COUNT);
    cb.channels = word(CB_CHANNELS);
    cb.up.header = word(CB_UP_RING);
    cb.down.header = word(CB_DOWN_RING);
    cb.mbSlot = word(CB_MB_SLOT);
    cb.mbSlotSize = word(CB_MB_SLOT_SIZE);
    cb.maxMessage = word(CB_MAX_MESSAGE);
    // At least one of the two low bits must be set and no other: 1, 2 and 3 pass, 0 and 4 fail.
    if (cb.offered == 0 || (cb.offered & ~3u) != 0) return fail("offers no known transport");
    if (cb.active != 1 && cb.active != 2) return fail("active transport is neither ring nor mailbox");
    if (cb.channelCount > KOBU_CB_MAX_CHANNELS) return fail("more than 256 channels");
    // With no channels the table address is ignored. At the limit of 256 channels the table takes
    // 256 * 16 = 4096 bytes.
    if (cb.channelCount != 0 && (cb.channels % 4 != 0 || !InsideRam(cb.channels, (uint64_t)cb.channelCount * CHAN_BYTES, ram, ramCount)))
        return fail("channel table outside RAM or unaligned");
    if (cb.maxMessage < 8 || cb.maxMessage > 65535) return fail("longest message out of range");
    if ((cb.offered & KOBU_CB_OFFER_RING) != 0) {
        // A target offering the ring must have an up ring, whereas a down header of 0 just means
        // there is no down ring.
        if (cb.up.header == 0 || cb.up.header % 4 != 0 || !InsideRam(cb.up.header, RING_HEADER_BYTES, ram, ramCount))
            return fail("up ring header missing, unaligned or outside RAM");
        if (cb.down.header != 0 && (cb.down.header % 4 != 0 || !InsideRam(cb.down.header, RING_HEADER_BYTES, ram, ramCount)))
            return fail("down ring header unaligned or outside RAM");
    }
    if ((cb.offered & KOBU_CB_OFFER_MAILBOX) != 0) {
        if (cb.mbSlot == 0 || cb.mbSlot % 4 != 0 || cb.mbSlotSize < 8 || !InsideRam(cb.mbSlot, cb.mbSlotSize, ram, ramCount))
            return fail("mailbox slot missing, unaligned or outside RAM");
    }
    // The active transport must have its own offer bit: offered 1 with active 2 is refused.
    if ((cb.active == 1 && (cb.offered & 1) == 0) || (cb.active == 2 && (cb.offered & 2) == 0))
        return fail("active transport is not offered");
    *out = cb;
    return true;
}

// Reads a ring's header and checks it; ring->header stays 0 for no ring.
static int ReadRing(TargetMemory *m, RingInfo *ring, bool big, const MemRange *ram, size_t ramCount, char *why,
                    size_t whySize) {
    if (ring->header == 0) return 0;
    uint8_t h[RING_HEADER_BYTES];
    int rc = MemRead(m, ring->header, h, sizeof h);
    if (rc != 0) return rc;
    // The offsets change at every poll and are checked there (a bad one
    // skips the ring, it does not make the block unusable).
    uint32_t buffer = LoadTargetWord(h + RING_BUFFER, big), size = LoadTargetWord(h + RING_SIZE, big);
    // These checks come before the fields are stored, so a refused ring keeps buffer and size at
    // zero.
    if (size < 64 || size % 4 != 0 || buffer % 4 != 0 || !InsideRam(buffer, size, ram, ramCount)) {
        std::snprintf(why, whySize, "ring at 0x%08x: buffer or size out of range", ring->header);
        return 1;
    }
    ring->buffer = buffer;
    ring->size = size;
    return 0;
}

int ReadControlBlock(TargetMemory *m, uint32_t address, bool big, const MemRange *ram, size_t ramCount,
                     ControlBlock *out, char *why, size_t whySize) {
    uint8_t bytes[CB_BYTES];
    if (address % 4 != 0) {
        std::snprintf(why, whySize, "control block at 0x%08x: unaligned", address);
        return 1;
    }
    int rc = MemRead(m, address, bytes, sizeof bytes);
    if (rc != 0) return rc;
    ControlBlock cb;
    // The result 2 needs a good magic with a different version word; any other refusal gives 1.
    if (!DecodeControlBlock(bytes, address, big, ram, ramCount, &cb, why, whySize))
        return HasControlBlockMagic(bytes) && LoadTargetWord(bytes + CB_VERSION, big) != KOBU_CB_VERSION ? 2 : 1;
    if ((rc = ReadRing(m, &cb.up, big, ram, ramCount, why, whySize)) != 0) return rc;
    if ((rc = ReadRing(m, &cb.down, big, ram, ramCount, why, whySize)) != 0) return rc;
    *out = cb;
    return 0;
}

int ScanForControlBlock(TargetMemory *m, uint32_t start, uint32_t length, uint32_t *found) {
    const uint32_t step = m->blockLimit;
    std::vector<uint8_t> buf(step + 16);
    uint64_t end = (uint64_t)start + length;
    // Rounds the start up to a multiple of 4, so 0x20000001 becomes 0x20000004.
    uint64_t at = (start + 3u) & ~3ull;
    // Fewer than 16 bytes left cannot hold the magic, so a short range ends with 1 and no read.
    while (at + 16 <= end) {
        // Blocks overlap by 16 bytes so that a magic across a boundary is seen.
        uint32_t n = (uint32_t)((end - at) < (uint64_t)step + 16 ? end - at : (uint64_t)step + 16);
        int rc = MemRead(m, (uint32_t)at, buf.data(), n);
        if (rc != 0) return rc;
        // With a step of 1024 a full read is 1040 bytes and offsets 0 to 1024 are tried; the next
        // read begins at that last offset.
        for (uint32_t off = 0; off + 16 <= n; off += 4)
            if (HasControlBlockMagic(buf.data() + off)) {
                *found = (uint32_t)at + off;
                return 0;
            }
        at += step;
    }
    return 1;
}
