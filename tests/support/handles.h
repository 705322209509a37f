// Processor handles a test was handed: kept where the leak checker can see
// them, and given back with their processors when the test ends.
#ifndef KOBU_TESTS_SUPPORT_HANDLES_H
#define KOBU_TESTS_SUPPORT_HANDLES_H

#include <cstdint>

#include "kobu.h"

namespace test_support {

inline HpidRecord *gHandles[64];  // static storage: scanned by the leak checker
inline uint32_t gHandleCount = 0;

inline void KeepHandle(HpidRecord *hpid) {
    if (hpid != nullptr && gHandleCount < sizeof gHandles / sizeof gHandles[0]) gHandles[gHandleCount++] = hpid;
}

// Unregisters each kept handle's processor and quits the handle, newest first.
inline void GiveBackHandles() {
    while (gHandleCount > 0) {
        HpidRecord *hpid = gHandles[--gHandleCount];
        KOBU_Unregister(static_cast<uint32_t>(hpid->ProcID));
        KOBU_Quit(hpid);
    }
}

// A new processor handle from KOBU_Init that lives for the whole process, as
// a debugger host keeps its handles (the list is never destroyed, so the
// handles stay reachable at exit).
inline HpidRecord *NewLastingHandle() {
    static HpidRecord **lasting = new HpidRecord *[65536];
    static uint32_t count = 0;
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    if (KOBU_Init("board", "cpu", &hpid, &entry) != 0) return nullptr;
    if (count < 65536) lasting[count++] = hpid;
    return hpid;
}

}  // namespace test_support

#endif
