// target_memory.h - target memory through a GDB server, with the driver's halting rule.
//
// In halt mode the driver holds the target halted for a poll (MemHold ...
// MemRelease) and for each access made outside a poll. While it holds the
// target, a read that misses fetches one block (up to blockLimit bytes,
// further than asked only inside the ranges known to be plain RAM), later
// reads inside it are served from it, and writes are merged and kept in
// the order they were made until the release (or a read that misses) sends
// them. In running mode every access goes straight to the server.
#ifndef KOBU_GDB_TARGET_MEMORY_H
#define KOBU_GDB_TARGET_MEMORY_H

#include <cstdint>
#include <vector>

#include "rsp_client.h"

struct MemRange {
    uint32_t start, length;
};

struct MemBlock {
    uint32_t base, length;
    uint64_t age;              // larger is newer; the oldest block is replaced first
    std::vector<uint8_t> data; // blockLimit bytes, allocated once
};

struct MemWrite {
    uint32_t address, length;
    uint32_t offset;           // into TargetMemory.writeData
};

struct TargetMemory {
    RspClient rsp;
    bool haltMode;             // halt around accesses (else the server reads a running target)
    bool held;                 // the target is held halted by MemHold
    bool resumeOnRelease;      // MemHold halted it, so MemRelease lets it run again
    uint32_t blockLimit;       // bytes per block read (the server's largest 'm')
    std::vector<MemRange> plainRam;   // ranges a block read may run on into
    std::vector<MemBlock> blocks;     // the read cache while held
    uint64_t blockAge;
    std::vector<MemWrite> writes;     // writes not yet sent, oldest first
    std::vector<uint8_t> writeData;
    uint64_t heldSinceUs;      // when the current hold began
    uint64_t heldUs;           // microseconds held in all
    uint64_t blockReads;       // block reads made (for the tests)
};

// Prepares the record for a connected client; never fails.
void MemInit(TargetMemory *m, bool haltMode);

// Adds a range where reading ahead has no side effect (RAM the firmware
// named, or the RAM range the host gave).
void MemAddPlainRam(TargetMemory *m, uint32_t start, uint32_t length);

// Holds the target halted (halt mode; in running mode only marks the hold).
// A target that was already halted stays halted after the release.
int MemHold(TargetMemory *m);

// Sends the merged writes, forgets the cache and, when MemHold halted the
// target, lets it run. The hold ends even when sending fails.
int MemRelease(TargetMemory *m);

// Sends the writes kept so far, in their order; the hold goes on.
int MemFlush(TargetMemory *m);

// Reads length bytes at address: from the cache while the target is held
// halted, else from the target (outside a hold in halt mode halting it
// around the read). Returns 0 or an RspStatus; out is undefined on
// failure.
int MemRead(TargetMemory *m, uint32_t address, void *out, uint32_t length);

// Writes length bytes at address: kept for the release while held, else sent
// at once (halting around it in halt mode). Returns 0 or an RspStatus.
int MemWriteBytes(TargetMemory *m, uint32_t address, const void *data, uint32_t length);

// Microseconds of a monotonic clock.
uint64_t MemNowUs();

#endif
