// gdb_target_fuzzer.cc - libFuzzer harness: target memory as the GDB driver reads it.
//
// The input is 4 KiB of target RAM at 0x20000000 (the control block at its
// start, then whatever the firmware put there), served from the driver's
// block cache so that no socket is involved. The driver's host side reads
// it as it would on a board: it scans for the block, decodes and checks it,
// drains the up ring and puts a transfer into the down ring. A read outside
// the 4 KiB fails as a refused address would. Any memory error or
// undefined behaviour is a finding, and no record handed on may claim more
// bytes than the ring held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control_block.h"
#include "ring_transport.h"
#include "target_memory.h"

namespace {

const uint32_t kRam = 0x20000000u;
const uint32_t kRamBytes = 4096;

struct Sink {
    uint32_t records;
    uint64_t bytes;
};

bool Take(const uint8_t *record, uint32_t length, void *context) {
    Sink *s = (Sink *)context;
    // Touch every byte the record claims: an overrun is a finding.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = (uint8_t)(sum + record[i]);
    (void)sum;
    ++s->records;
    s->bytes += length;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TargetMemory m;
    RspInit(&m.rsp); // never connected: a cache miss fails as a refused read would
    MemInit(&m, true);
    m.blockLimit = kRamBytes;
    for (MemBlock &b : m.blocks) b.data.assign(kRamBytes, 0);
    m.held = true;
    MemBlock &ram = m.blocks[0];
    ram.base = kRam;
    ram.length = kRamBytes;
    ram.age = 1;
    std::memcpy(ram.data.data(), data, size < kRamBytes ? size : kRamBytes);
    MemAddPlainRam(&m, kRam, kRamBytes);

    uint32_t found = 0;
    ScanForControlBlock(&m, kRam, kRamBytes, &found);
    bool big = size > 0 && (data[size - 1] & 1);
    MemRange range{kRam, kRamBytes};
    ControlBlock cb;
    char why[160];
    if (ReadControlBlock(&m, kRam, big, &range, 1, &cb, why, sizeof why) != 0) return 0;
    RecordFormat format{big, 4, 1, cb.maxMessage};
    std::vector<uint8_t> scratch;
    Sink sink{0, 0};
    DrainResult res;
    if (cb.up.header != 0 && DrainUpRing(&m, cb.up, format, scratch, Take, &sink, &res) == 0) {
        if (sink.bytes > res.used || res.taken > res.used) std::abort();
    }
    if (cb.down.header != 0) {
        uint8_t payload[300] = {1, 2, 3};
        PutDownRing(&m, cb.down, big, 0x20000100u, 0x20000200u, true, payload, size % sizeof payload, scratch);
    }
    m.held = false;
    return 0;
}
