// Shared by the channel tests: Zorin processors driven by the simulated
// driver, the data place in memory mode or a record file of its own, messages
// fed the way a driver hands them over, an allocator that fails on demand,
// and a capture of this process's trace text.
#ifndef KOBU_TESTS_CHANNELS_CHANNEL_FIXTURE_H
#define KOBU_TESTS_CHANNELS_CHANNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "channels/channel_registry.h"
#include "kobu.h"
#include "platform/platform.h"
#include "platform/shared_settings.h"
#include "sim_driver.h"

namespace channel_fixture {

struct Proc {
    HpidRecord *hpid;    // the processor's handle
    SimDriver *sim;      // its driver
    ProcInstance *inst;  // its instance
    uint32_t id;         // its ProcID
};

// Allocation number failAt (counted from the moment it is set) returns null.
inline int failAt = 0;
inline int allocations = 0;
inline void *CountingAllocate(size_t n) {
    if (++allocations == failAt) return nullptr;
    return kobu::kDefaultPlatform.allocate(n);
}
inline void FailAllocation(int nth) {
    allocations = 0;
    failAt = nth;
    kobu::gPlatform.allocate = CountingAllocate;
}
inline void StopFailing() { kobu::gPlatform.allocate = kobu::kDefaultPlatform.allocate; }

class ChannelTest : public ::testing::Test {
protected:
    // Handles go back and the sims go away, as a host and a driver finish.
    void TearDown() override {
        StopFailing();
        if (!path_.empty()) std::remove(path_.c_str());
        for (HpidRecord *hpid : handles_) KOBU_Quit(hpid);
        for (SimDriver *sim : sims_) SimDestroy(sim);
    }

    // A processor handle from KOBU_Init, nothing registered.
    HpidRecord *NewHandle() {
        HpidRecord *hpid = nullptr;
        HpidRecord *entry = nullptr;
        EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
        handles_.push_back(hpid);
        return hpid;
    }

    // A little-endian Zorin processor registered through the sim (not enabled).
    Proc NewProc() {
        HpidRecord *hpid = NewHandle();
        SimDriver *sim = SimCreate(hpid, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
        sims_.push_back(sim);
        ProcInstance *inst = SimRegister(sim);
        EXPECT_NE(inst, nullptr);
        return Proc{hpid, sim, inst, SimProcID(sim)};
    }

    // KOBU_Quit now rather than at the end of the test.
    void Quit(const Proc &p) {
        std::erase(handles_, p.hpid);
        ASSERT_EQ(KOBU_Quit(p.hpid), 0);
    }

    void UseMemoryMode() { ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0); }

    // File mode on a record file of this test, with the given open mode.
    void UseRecordFile(uint32_t openMode) {
        if (path_.empty()) {
            path_ = "/tmp/kobu_channels_" + std::to_string(getpid()) + ".kob";
            std::remove(path_.c_str());
        }
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path_.c_str(), -1, 0, openMode), 0);
    }

    // A data message of the processor on channel chan, handed over framed.
    void Send(const Proc &p, uint32_t chan, const std::string &payload) {
        std::vector<uint8_t> framed =
            SimFramedMessage(SimCurrentLayout(p.sim), p.id, chan, payload.data(), payload.size());
        ASSERT_TRUE(SimProcessBuffer(p.sim, framed));
    }

    // A target read request for bsize bytes into tbuffer, handed over framed.
    void Request(const Proc &p, uint32_t chan, uint32_t tbuffer, uint32_t bsize, uint32_t notify) {
        std::vector<uint8_t> framed = SimFramedReadRequest(SimCurrentLayout(p.sim), p.id, chan, tbuffer, bsize, notify);
        ASSERT_TRUE(SimProcessBuffer(p.sim, framed));
    }

    void *Open(const Proc &p, uint32_t type, const char *name, uint32_t address) {
        void *channel = nullptr;
        EXPECT_EQ(KOBU_OpenChannel(p.hpid, type, name, address, &channel, 0), 0);
        return channel;
    }

    std::string path_;
    std::vector<HpidRecord *> handles_;
    std::vector<SimDriver *> sims_;
};

// Reads n bytes; the result code and BytesRead go to the out-arguments.
inline std::string ReadText(void *channel, int32_t n, int32_t *rc, int32_t *bytesRead = nullptr) {
    std::string buffer(static_cast<size_t>(n), '.');
    int32_t got = -99;
    *rc = KOBU_Read(channel, n, buffer.data(), &got);
    if (bytesRead != nullptr) *bytesRead = got;
    return *rc == 0 ? buffer : std::string();
}

// Every whole message the channel hands out now, one at a time, as text.
inline std::vector<std::string> ReadAllTexts(void *channel) {
    std::vector<std::string> texts;
    uint32_t length = 0;
    while (KOBU_GetMsgLength(channel, &length) == 0) {
        int32_t rc = 0;
        texts.push_back(ReadText(channel, static_cast<int32_t>(length), &rc));
        if (rc != 0) break;
    }
    return texts;
}

// Trace capture: private trace settings (nothing shared with other
// processes), the stream collected in a string, a fixed clock, and only the
// chosen kinds passing the mask. The text comes back without line prefixes.
inline std::string capturedTrace;
inline void *CaptureTraceOpen(const char *) { return &capturedTrace; }
inline void CaptureTraceWrite(void *, const char *text, size_t n) { capturedTrace.append(text, n); }
inline void CaptureTraceClose(void *) {}
inline void FixedTraceClock(kobu::PlatformTime *out) { *out = kobu::PlatformTime{2026, 1, 2, 3, 4, 5, 6}; }
constexpr char kTracePrefix[] = "01/02/26 03:04:05.006 - ";

inline void StartTraceCapture(uint32_t kinds) {
    kobu::AttachTraceSettings(("/kobu-channels-test-" + std::to_string(getpid())).c_str());
    kobu::gPlatform.openText = CaptureTraceOpen;
    kobu::gPlatform.writeText = CaptureTraceWrite;
    kobu::gPlatform.closeText = CaptureTraceClose;
    kobu::gPlatform.localTime = FixedTraceClock;
    KOBU_traceSetMask(~kinds);
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    capturedTrace.clear();
}

// The text traced since the start or the last call; the capture goes on.
inline std::string TakeTrace() {
    std::string text;
    for (size_t at = 0; at < capturedTrace.size();) {
        if (capturedTrace.compare(at, sizeof kTracePrefix - 1, kTracePrefix) == 0) {
            at += sizeof kTracePrefix - 1;
        } else {
            text += capturedTrace[at++];
        }
    }
    capturedTrace.clear();
    return text;
}

inline void StopTraceCapture() {
    KOBU_traceSetEnable(0);
    kobu::DetachTraceSettings();
    kobu::gPlatform.openText = kobu::kDefaultPlatform.openText;
    kobu::gPlatform.writeText = kobu::kDefaultPlatform.writeText;
    kobu::gPlatform.closeText = kobu::kDefaultPlatform.closeText;
    kobu::gPlatform.localTime = kobu::kDefaultPlatform.localTime;
}

// An address as the trace prints it.
inline std::string HexOf(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

inline kobu::InputChannel *In(void *channel) { return static_cast<kobu::InputChannel *>(channel); }
inline kobu::OutputChannel *Out(void *channel) { return static_cast<kobu::OutputChannel *>(channel); }

}  // namespace channel_fixture

#endif
