// Helpers of the reliability tests: an allocation seam that counts, tracks
// and fails the server's allocations, and a drain of the error store into
// error codes.
#ifndef KOBU_TESTS_RELIABILITY_FAULT_SUPPORT_H
#define KOBU_TESTS_RELIABILITY_FAULT_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/errors.h"
#include "kobu.h"
#include "platform/platform.h"

namespace fault {

// The server's allocations as the seam sees them. The set itself lives on the
// ordinary heap, which does not pass through gPlatform.
struct AllocationLog {
    uint64_t calls = 0;          // allocate calls since Install
    uint64_t failAt = 0;         // the call number that returns null; 0: none fails
    bool failAllAfter = false;   // every call from failAt on fails
    uint64_t failures = 0;       // calls that returned null
    std::map<void *, size_t> live;  // allocated through the seam and not yet released, with sizes
};

inline AllocationLog &Log() {
    static AllocationLog *log = new AllocationLog;  // never destroyed: used until exit
    return *log;
}

inline void *TrackedAllocate(size_t n) {
    AllocationLog &log = Log();
    uint64_t call = ++log.calls;
    if (log.failAt != 0 && (call == log.failAt || (log.failAllAfter && call > log.failAt))) {
        log.failures++;
        return nullptr;
    }
    void *p = kobu::kDefaultPlatform.allocate(n);
    if (p) log.live[p] = n;
    return p;
}

inline void TrackedRelease(void *p) {
    if (p) Log().live.erase(p);
    kobu::kDefaultPlatform.release(p);
}

// Routes the server's heap through the log; call before the first KOBU call.
inline void Install() {
    kobu::gPlatform.allocate = TrackedAllocate;
    kobu::gPlatform.release = TrackedRelease;
}

// Every error code in the store, drained, with how often it was there.
inline std::map<uint32_t, int> DrainErrorCodes() {
    std::map<uint32_t, int> codes;
    while (const char *text = KOBU_GetErrStr()) {
        bool known = false;
        for (uint32_t c = 0; c < 20; ++c) {
            if (std::strcmp(text, kobu::ErrorMessage(c)) == 0) {
                codes[c]++;
                known = true;
            }
        }
        if (!known) codes[0xFFFFFFFFu]++;  // a text no code has
    }
    return codes;
}

// The sizes of the allocations still live, smallest first, for a failure message.
inline std::string LiveSizes() {
    std::map<size_t, int> sizes;
    for (const auto &entry : Log().live) sizes[entry.second]++;
    std::string text;
    for (const auto &s : sizes) text += std::to_string(s.first) + "Bx" + std::to_string(s.second) + " ";
    return text;
}

inline std::string Describe(const std::map<uint32_t, int> &codes) {
    std::string text;
    for (const auto &c : codes) text += std::to_string(c.first) + "x" + std::to_string(c.second) + " ";
    return text;
}

}  // namespace fault

#endif
