// The fixed world every harness drives: one processor per family, byte order
// and driver type, registered once through the simulated driver, enabled in
// one buffering mode, and a reader of the fuzzer's bytes. The server's state
// is process-wide and one-way (ProcIDs only grow, 65535 in a lifetime), so a
// harness never makes processors per input: it puts the world back through the
// public interface after each input (WorldReset), which keeps millions of
// inputs in one process valid and bounded.
#ifndef KOBU_FUZZ_FUZZ_WORLD_H
#define KOBU_FUZZ_FUZZ_WORLD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kobu.h"
#include "sim_driver.h"

namespace fuzz {

// Reads the fuzzer's bytes front to back; past the end every value is 0.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - at_; }
    uint8_t u8() { return empty() ? 0 : data_[at_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    bool flag() { return (u8() & 1) != 0; }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n) {
        if (n > left()) n = left();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    // A length-prefixed run of bytes: one byte of length, or, when it is 255,
    // two more bytes of length.
    std::vector<uint8_t> chunk() {
        size_t n = u8();
        if (n == 255) n = u16();
        return bytes(n);
    }
    // Everything that is left.
    std::vector<uint8_t> rest() { return bytes(left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct Proc {
    HpidRecord *hpid;      // the processor's handle
    SimDriver *sim;        // its driver
    uint32_t id;           // its ProcID
    uint32_t family;       // registered family
    uint32_t endian;       // registered byte order (after the family rule)
    uint32_t dvrType;      // registered driver type
};

enum class Mode { Memory, FileRecord, FilePlayback };

struct World {
    std::vector<Proc> procs;     // one per family / byte order / driver type
    Mode mode;                   // buffering mode the world runs in
    std::string directory;       // private directory for record files
    std::string recordPath;      // the record file
    uint32_t extraInits;         // KOBU_Init calls made beyond the fixed processors
};

// The world, built on first use: alerts silenced, main buffers configured,
// every processor registered, enabled (unless playback) and its link up.
World &TheWorld(Mode mode);

// Puts the world back: every processor reset by a target reset event,
// disabled, registered again (restoring its byte order and clearing mailbox
// polling), re-enabled and linked; the sims forget memory, logs and scripts;
// the error store is drained. Channels must have been closed by the harness.
void WorldReset(World &world);

// A processor chosen by one byte.
Proc &PickProc(World &world, uint8_t selector);

// Keeps read-request channel addresses in a small set: the server creates an
// OutputChannel for every new (address, ProcID) and keeps it for the life of
// the library, so unbounded addresses would grow memory over millions of
// inputs. Clears all but the low nibble of the first byte of the Chan field of
// every read request in a framed buffer walked as the server walks it; after
// any byte swap the value still has a single non-zero byte below 16.
void BoundFramedReadRequests(std::vector<uint8_t> &buffer);
// The same for a read-request body (Chan at offset 0).
void BoundReadRequestBody(uint8_t *body, size_t size);

// Channel addresses a harness may open: a small fixed set chosen by one byte.
uint32_t PickAddress(uint8_t selector);

// Reads everything a channel offers, navigating by the bytes of r; bounded.
void DrainChannel(void *channel, Reader &r, uint32_t maxSteps);

// Drains the error store (KOBU_GetErrStr until null).
void DrainErrors();

}  // namespace fuzz

#endif
