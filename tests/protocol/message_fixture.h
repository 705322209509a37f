// Shared by the intake and dispatch tests: processors driven by the simulated
// driver, the stored message stream of memory mode, and the error store as a
// sorted list of (category, code) pairs.
#ifndef KOBU_TESTS_PROTOCOL_MESSAGE_FIXTURE_H
#define KOBU_TESTS_PROTOCOL_MESSAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "channels/host_store.h"
#include "control/config.h"
#include "control/errors.h"
#include "kobu.h"
#include "protocol/byte_order.h"
#include "sim_driver.h"

namespace message_fixture {

using Bytes = std::vector<uint8_t>;
using ErrorList = std::vector<std::pair<uint32_t, uint32_t>>;  // (category, code)

struct Proc {
    HpidRecord *hpid;      // the processor's handle
    SimDriver *sim;        // its driver
    ProcInstance *inst;    // its instance
    uint32_t id;           // its ProcID
};

// A new processor registered through the sim as family / endian / driver type.
inline Proc NewProc(uint32_t family, uint32_t endian = 0, uint32_t dvrType = 0) {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    SimDriver *sim = SimCreate(hpid, SimConfigFor(family, endian, dvrType));
    ProcInstance *inst = SimRegister(sim);
    EXPECT_NE(inst, nullptr);
    return Proc{hpid, sim, inst, SimProcID(sim)};
}

// Memory mode, and the processor enabled (the first one creates the store).
inline void EnableInMemory(const Proc &p) {
    kobu::bufferingMode |= 1u;
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
}

// Every byte appended to the host buffer store so far (one chunk's worth).
inline Bytes StoredBytes() {
    if (!kobu::oldestChunk) return {};
    return Bytes(kobu::oldestChunk->start, kobu::oldestChunk->end);
}

// The stored stream cut into messages by their header counts.
inline std::vector<Bytes> StoredMessages() {
    Bytes all = StoredBytes();
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 8 <= all.size()) {
        uint16_t count = kobu::LoadU16(all.data() + at);
        if (count < 8 || at + count > all.size()) {
            ADD_FAILURE() << "stored stream broken at offset " << at;
            break;
        }
        out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + count));
        at += count;
    }
    EXPECT_EQ(at, all.size()) << "bytes after the last stored message";
    return out;
}

inline Bytes Header(uint16_t count, uint16_t ProcID, uint32_t chan) {
    Bytes h(8);
    kobu::StoreU16(h.data(), count);
    kobu::StoreU16(h.data() + 2, ProcID);
    kobu::StoreU32(h.data() + 4, chan);
    return h;
}

inline Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Drains the error store into sorted (category, code) pairs.
inline ErrorList TakeErrors() {
    ErrorList out;
    for (uint32_t category : {kobu::kCategoryGeneral, kobu::kCategoryConfig, kobu::kCategoryDataFlow}) {
        while (const char *text = kobu::TakeErrorMessage(category)) {
            uint32_t code = 0;
            while (code < 20 && std::strcmp(kobu::ErrorMessage(code), text) != 0) ++code;
            out.emplace_back(category, code);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace message_fixture

#endif
