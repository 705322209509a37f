// target_memory.cc - target memory through a GDB server, with the driver's halting rule.
#include "target_memory.h"

#include <cstring>
#include <ctime>

uint64_t MemNowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void MemInit(TargetMemory *m, bool haltMode) {
    m->haltMode = haltMode;
    m->held = false;
    m->resumeOnRelease = false;
    m->blockLimit = 2048;
    m->plainRam.clear();
    m->blocks.assign(4, MemBlock{});
    for (MemBlock &b : m->blocks) {
        b.base = b.length = 0;
        b.age = 0;
        b.data.assign(m->blockLimit, 0);
    }
    m->blockAge = 0;
    m->writes.clear();
    m->writeData.clear();
    m->writes.reserve(64);
    m->writeData.reserve(16384);
    m->heldSinceUs = 0;
    m->heldUs = 0;
    m->blockReads = 0;
}

// Ranges closer than this are taken as one: memory between two pieces of
// the firmware's RAM a few kilobytes apart is RAM as well.
static const uint64_t kPlainRamBridge = 4096;

void MemAddPlainRam(TargetMemory *m, uint32_t start, uint32_t length) {
    if (length == 0) return;
    uint64_t lo = start, hi = (uint64_t)start + length;
    if (hi > 0x100000000ull) hi = 0x100000000ull;
    // Merge every range that overlaps or nearly touches the new one.
    for (size_t i = 0; i < m->plainRam.size();) {
        uint64_t rLo = m->plainRam[i].start, rHi = rLo + m->plainRam[i].length;
        if (rLo <= hi + kPlainRamBridge && lo <= rHi + kPlainRamBridge) {
            if (rLo < lo) lo = rLo;
            if (rHi > hi) hi = rHi;
            m->plainRam.erase(m->plainRam.begin() + (long)i);
        } else {
            ++i;
        }
    }
    uint64_t span = hi - lo;
    m->plainRam.push_back({(uint32_t)lo, span > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)span});
}

int MemHold(TargetMemory *m) {
    if (m->held) return RSP_OK;
    m->resumeOnRelease = false;
    if (m->haltMode && m->rsp.running) {
        int rc = RspHalt(&m->rsp);
        if (rc != RSP_OK) return rc;
        m->resumeOnRelease = true;
    }
    m->held = true;
    m->heldSinceUs = MemNowUs();
    return RSP_OK;
}

int MemFlush(TargetMemory *m) {
    int rc = RSP_OK;
    for (const MemWrite &w : m->writes) {
        rc = RspWriteMemory(&m->rsp, w.address, m->writeData.data() + w.offset, w.length);
        if (rc != RSP_OK) break;
    }
    m->writes.clear();
    m->writeData.clear();
    return rc;
}

int MemRelease(TargetMemory *m) {
    if (!m->held) return RSP_OK;
    int rc = MemFlush(m);
    for (MemBlock &b : m->blocks) b.length = 0;
    m->held = false;
    if (m->haltMode) m->heldUs += MemNowUs() - m->heldSinceUs;
    if (m->resumeOnRelease && m->rsp.fd >= 0) {
        int resumed = RspContinue(&m->rsp);
        if (rc == RSP_OK) rc = resumed;
    }
    m->resumeOnRelease = false;
    return rc;
}

// The end of the plain-RAM range holding address (exclusive, 64-bit), or 0
// when none holds it.
static uint64_t PlainRamEnd(const TargetMemory *m, uint32_t address) {
    uint64_t end = 0;
    for (const MemRange &r : m->plainRam) {
        uint64_t rEnd = (uint64_t)r.start + r.length;
        if (address >= r.start && address < rEnd && rEnd > end) end = rEnd;
    }
    return end;
}

static MemBlock *FindBlock(TargetMemory *m, uint32_t address, uint32_t length) {
    uint64_t end = (uint64_t)address + length;
    for (MemBlock &b : m->blocks)
        if (b.length != 0 && address >= b.base && end <= (uint64_t)b.base + b.length) return &b;
    return nullptr;
}

// Reads a block from address into the cache: at least length bytes, more
// inside plain RAM up to the block limit. A read-ahead the server refuses is
// retried with the bytes asked for only.
static int FetchBlock(TargetMemory *m, uint32_t address, uint32_t length, MemBlock **out) {
    MemBlock *victim = &m->blocks[0];
    for (MemBlock &b : m->blocks)
        if (b.length == 0 || b.age < victim->age) victim = &b;
    uint32_t want = length;
    uint64_t ramEnd = PlainRamEnd(m, address);
    uint64_t endOfAsk = (uint64_t)address + length;
    if (ramEnd >= endOfAsk && PlainRamEnd(m, (uint32_t)(endOfAsk - 1)) != 0) {
        uint64_t limitEnd = (uint64_t)address + m->blockLimit;
        want = (uint32_t)((ramEnd < limitEnd ? ramEnd : limitEnd) - address);
    }
    victim->length = 0;
    int rc = RspReadMemory(&m->rsp, address, victim->data.data(), want);
    if (rc == RSP_ETARGET && want > length) {
        want = length;
        rc = RspReadMemory(&m->rsp, address, victim->data.data(), want);
    }
    if (rc != RSP_OK) return rc;
    ++m->blockReads;
    victim->base = address;
    victim->length = want;
    victim->age = ++m->blockAge;
    *out = victim;
    return RSP_OK;
}

static int ReadHeld(TargetMemory *m, uint32_t address, uint8_t *out, uint32_t length) {
    MemBlock *b = FindBlock(m, address, length);
    if (b == nullptr) {
        // The target's memory must be current before it is read again.
        int rc = MemFlush(m);
        if (rc != RSP_OK) return rc;
        if (length > m->blockLimit) {
            rc = RspReadMemory(&m->rsp, address, out, length);
            if (rc == RSP_OK) ++m->blockReads;
            return rc;
        }
        rc = FetchBlock(m, address, length, &b);
        if (rc != RSP_OK) return rc;
    }
    std::memcpy(out, b->data.data() + (address - b->base), length);
    return RSP_OK;
}

int MemRead(TargetMemory *m, uint32_t address, void *out, uint32_t length) {
    if (length == 0) return RSP_OK;
    // Only a target held halted keeps still: a running one is read afresh.
    if (m->held && m->haltMode) return ReadHeld(m, address, (uint8_t *)out, length);
    if (!m->haltMode) return RspReadMemory(&m->rsp, address, out, length);
    int rc = MemHold(m);
    if (rc != RSP_OK) return rc;
    rc = RspReadMemory(&m->rsp, address, out, length);
    int released = MemRelease(m);
    return rc != RSP_OK ? rc : released;
}

// Keeps a write for the release: patches the cached copies, then extends the
// last kept write when this one follows it or lies inside it, so that
// neighbouring words go out as one packet, in the order they were made.
static void KeepWrite(TargetMemory *m, uint32_t address, const uint8_t *data, uint32_t length) {
    uint64_t end = (uint64_t)address + length;
    for (MemBlock &b : m->blocks) {
        if (b.length == 0) continue;
        uint64_t bEnd = (uint64_t)b.base + b.length;
        uint64_t lo = address > b.base ? address : b.base;
        uint64_t hi = end < bEnd ? end : bEnd;
        if (lo < hi) std::memcpy(b.data.data() + (lo - b.base), data + (lo - address), (size_t)(hi - lo));
    }
    if (!m->writes.empty()) {
        MemWrite &last = m->writes.back();
        uint64_t lastEnd = (uint64_t)last.address + last.length;
        if (address >= last.address && end <= lastEnd) {
            std::memcpy(m->writeData.data() + last.offset + (address - last.address), data, length);
            return;
        }
        if (address == lastEnd && last.offset + last.length == m->writeData.size()) {
            m->writeData.insert(m->writeData.end(), data, data + length);
            last.length += length;
            return;
        }
    }
    m->writes.push_back({address, length, (uint32_t)m->writeData.size()});
    m->writeData.insert(m->writeData.end(), data, data + length);
}

int MemWriteBytes(TargetMemory *m, uint32_t address, const void *data, uint32_t length) {
    if (length == 0) return RSP_OK;
    if (m->held && m->haltMode) {
        KeepWrite(m, address, (const uint8_t *)data, length);
        // A bounded backlog: a very large transfer goes out in pieces.
        if (m->writeData.size() >= 65536) return MemFlush(m);
        return RSP_OK;
    }
    if (!m->haltMode) return RspWriteMemory(&m->rsp, address, data, length);
    int rc = MemHold(m);
    if (rc != RSP_OK) return rc;
    rc = RspWriteMemory(&m->rsp, address, data, length);
    int released = MemRelease(m);
    return rc != RSP_OK ? rc : released;
}
