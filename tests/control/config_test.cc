// Configuration: the main buffer rules (refusals in order, rounding, what
// marks the pool for rebuilding, the mode change resetting one processor's
// InputChannels) and the small query and placeholder entry points.
#include "control/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/errors.h"
#include "kobu.h"
#include "platform/platform.h"
#include "platform/shared_settings.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/intake.h"

namespace kobu {
namespace {

// Two handed-out processors; the caller decides which have instances.
HpidRecord gHpid[3];
// Indexed by ProcID, so entry 0 stays unused. The tests below expect the shared settings at their
// load values: one leaves the pool at 1028 by 7, while the next expects 1024 by 4 to be no change.
// Each test therefore needs a fresh process or an equal reset.
ProcInstance gInst[3];

// Hands out ProcIDs 1 and 2 but stores no instances, so neither processor counts as enabled until
// a test calls Register and Enable.
void TwoProcessors() {
    ProcessorCount = 2;
    for (uint32_t p = 1; p <= 2; p++) gHpid[p].ProcID = p;
}

// Both steps are needed for a live processor; QueriesAndPlaceholders leaves out the flag on
// purpose.
void Register(uint32_t p) {
    StoreInstance(p, &gInst[p]);
    RegisteredFlags[p] = 1;
}

// Sets the processor's own flag and the shared count directly, without a driver. The count grows
// on each call, so call this once per processor.
void Enable(uint32_t p) {
    gInst[p].Enabled = 1;
    EnabledCount++;
}

// The message of the single error reported since the last call, or "".
std::string TakeOnlyError() {
    // Taking the message also empties the store, so the same code reported next is stored anew and
    // not merged as a repeat. The text is copied only after the second call and has to stay valid
    // across it.
    const char *text = KOBU_GetErrStr();
    EXPECT_EQ(KOBU_GetErrStr(), nullptr);
    return text ? text : "";
}

TEST(Config, RefusalsReportTheFirstBrokenRuleAndChangeNothing) {
    struct Case {
        // Signed, so that a negative value is refused as too small and not read as a huge unsigned
        // one.
        int32_t size, count;
        uint32_t code;
    };
    const Case cases[] = {
        {1023, 2, MainBufferTooSmall},  // the size test comes first
        {1024, 3, TooFewMainBuffers},
        {-4096, 8, MainBufferTooSmall},
        {4096, -8, TooFewMainBuffers},
        {INT32_MIN, INT32_MIN, MainBufferTooSmall},
    };
    poolRebuildPending = 0;
    for (const Case &k : cases) {
        EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, k.size, k.count, 1), -1) << k.size << "," << k.count;
        // Counted before TakeOnlyError removes the entry.
        EXPECT_EQ(CountErrors(kCategoryConfig), 1u);
        EXPECT_EQ(TakeOnlyError(), ErrorMessage(k.code)) << k.size << "," << k.count;
    }
    // The starting values differ from the expected ones, so the query must really write all three.
    uint32_t size = 0, count = 0, mode = 9;
    EXPECT_EQ(KOBU_GetMainBufferConfig(nullptr, &size, &count, &mode), 0);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(poolRebuildPending, 0);
}

TEST(Config, OnlyChangedValuesMarkThePoolForRebuilding) {
    poolRebuildPending = 0;
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 0), 0);  // the values at load
    EXPECT_EQ(poolRebuildPending, 0);
    // Sizes are rounded up to a multiple of 4: 1025 becomes 1028. The underscore entry point
    // follows the same rule.
    EXPECT_EQ(_KOBU_ConfigureMainBuffer(nullptr, 1025, 4, 0), 0);
    EXPECT_EQ(mainBufferSize, 1028u);
    EXPECT_EQ(poolRebuildPending, 1);
    poolRebuildPending = 0;
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1028, 4, 0), 0);  // 1028 again: unchanged
    EXPECT_EQ(poolRebuildPending, 0);
    // A new count alone is enough to mark the pool, with the size left at 1028.
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1028, 7, 0), 0);
    EXPECT_EQ(mainBufferCount, 7u);
    EXPECT_EQ(poolRebuildPending, 1);
    uint32_t size = 0, count = 0, mode = 9;
    EXPECT_EQ(KOBU_GetMainBufferConfig(nullptr, &size, &count, &mode), 0);
    EXPECT_EQ(size, 1028u);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(KOBU_TestErr(), 0);
}

TEST(Config, ModeChangeResetsTheInputChannelsOfThatProcessorOnly) {
    TwoProcessors();
    // Both channels use address 5, so only the processor number can tell them apart when the reset
    // picks its targets.
    InputChannel *mine = CreateInputChannel(5, "mine", 1);
    InputChannel *other = CreateInputChannel(5, "other", 2);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    // A nonzero marker; a reset is seen as msgNumber going back to 0.
    mine->msgNumber = other->msgNumber = 3;
    poolRebuildPending = 0;
    EXPECT_EQ(KOBU_SetMainBufferConfig(&gHpid[1], 1024, 4, 1), 0);  // no instance: not enabled
    EXPECT_EQ(bufferingMode, 1u);
    EXPECT_TRUE(MemoryMode());
    EXPECT_EQ(mine->msgNumber, 0u);
    EXPECT_EQ(other->msgNumber, 3u);
    // The mode has changed but size and count have not, and only those two call for a rebuild.
    EXPECT_EQ(poolRebuildPending, 0);
    mine->msgNumber = 3;
    EXPECT_EQ(KOBU_SetMainBufferConfig(&gHpid[1], 1024, 4, 1), 0);  // same mode: no reset
    EXPECT_EQ(mine->msgNumber, 3u);
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 3), 0);    // any bit counts; no handle: all
    EXPECT_EQ(mine->msgNumber, 0u);
    EXPECT_EQ(other->msgNumber, 0u);
}

// Without a handle the call is refused if any processor is enabled; with one, only that processor
// matters.
TEST(Config, RefusedWhileEnabled) {
    TwoProcessors();
    Register(1);
    Register(2);
    Enable(1);
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 2048, 4, 0), -1);
    EXPECT_EQ(TakeOnlyError(), ErrorMessage(MustBeDisabled));
    EXPECT_EQ(KOBU_SetMainBufferConfig(&gHpid[1], 2048, 4, 0), -1);
    EXPECT_EQ(TakeOnlyError(), ErrorMessage(MustBeDisabled));
    // The enabled check comes before the limits.
    EXPECT_EQ(KOBU_SetMainBufferConfig(&gHpid[1], 10, 1, 0), -1);
    EXPECT_EQ(TakeOnlyError(), ErrorMessage(MustBeDisabled));
    EXPECT_EQ(mainBufferSize, 1024u);
    // The handle of a disabled processor may configure while another is enabled.
    EXPECT_EQ(KOBU_SetMainBufferConfig(&gHpid[2], 2048, 4, 0), 0);
    EXPECT_EQ(mainBufferSize, 2048u);
    Enable(2);
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 4096, 4, 0), -1);
    EXPECT_EQ(KOBU_SetChannelBufferConfig(nullptr, 1, 1), -1);
    EXPECT_EQ(_KOBU_ConfigureChannelBuffer(nullptr, 1, 1), -1);
    // The first three refusals were taken by TakeOnlyError. The last three share one code and so
    // one entry, but each is counted: 3 + 3 = 6.
    EXPECT_EQ(CountErrors(kCategoryConfig), 1u);  // code 8, stored once
    EXPECT_EQ(KOBU_GetErrCount(), 6);
}

// While disabled the answer is -10 with no error reported, unlike the -1 and stored error given
// while a processor is enabled.
TEST(Config, ChannelBufferConfigIsNotSupportedWhileDisabled) {
    EXPECT_EQ(KOBU_SetChannelBufferConfig(nullptr, 4096, 8), -10);
    EXPECT_EQ(_KOBU_ConfigureChannelBuffer(nullptr, 4096, 8), -10);
    int32_t size = 7, count = 7;
    EXPECT_EQ(KOBU_GetChannelBufferConfig(nullptr, &size, &count), -10);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(KOBU_TestErr(), 0);
}

TEST(Config, NullOutPointersAreRefusedWithNothingWritten) {
    uint32_t size = 7, count = 7, mode = 7;
    EXPECT_EQ(KOBU_GetMainBufferConfig(nullptr, nullptr, &count, &mode), -1);
    EXPECT_EQ(KOBU_GetMainBufferConfig(nullptr, &size, nullptr, &mode), -1);
    EXPECT_EQ(KOBU_GetMainBufferConfig(nullptr, &size, &count, nullptr), -1);
    // Three untouched sevens add up to 21, so one check covers all three variables.
    EXPECT_EQ(size + count + mode, 21u);
    EXPECT_EQ(KOBU_GetCapabilities(nullptr), -1);
    uint32_t capabilities = 7;
    EXPECT_EQ(KOBU_GetCapabilities(&capabilities), 0);
    EXPECT_EQ(capabilities, 0u);
}

TEST(Config, QueriesAndPlaceholders) {
    TwoProcessors();
    gInst[1].DvrType = KOBU_DRIVER_NIMBO;
    gInst[2].DvrType = KOBU_DRIVER_WENDRA;
    Register(1);
    StoreInstance(2, &gInst[2]);  // an instance without the registered flag is not live
    // The answer is the DvrType of a live processor. A null handle or one that is not live gives
    // 0.
    EXPECT_EQ(KOBU_EmulatorCapabilities(&gHpid[1]), KOBU_DRIVER_NIMBO);
    EXPECT_EQ(KOBU_EmulatorCapabilities(&gHpid[2]), 0);
    EXPECT_EQ(KOBU_EmulatorCapabilities(nullptr), 0);
    EXPECT_EQ(KOBU_IsFlowHalted(), 0);
    flowPaused = 1;
    EXPECT_EQ(KOBU_IsFlowHalted(), 1);
    // The placeholders answer -10 with or without a handle.
    EXPECT_EQ(KOBU_InternalTest(&gHpid[1]), -10);
    EXPECT_EQ(KOBU_Target2HostTest(nullptr), -10);
    EXPECT_EQ(KOBU_Host2TargetTest(nullptr), -10);
    EXPECT_EQ(KOBU_GetTestResult(nullptr), -10);
    EXPECT_EQ(KOBU_GetRev(), 0x01010015u);
    EXPECT_EQ(KOBU_GetRev(), 0x01010015u);
}

std::string gTraceText;
// The text buffer stands in for the open file, giving the trace code a handle that is not null.
void *CaptureOpen(const char *) { return &gTraceText; }
void CaptureWrite(void *, const char *text, size_t n) { gTraceText.append(text, n); }
void CaptureClose(void *) {}

TEST(Config, TraceShowsTheSizeAsGivenAndTheResult) {
    // The process id keeps test runs going on at the same time from sharing one set of trace
    // settings.
    AttachTraceSettings(("/kobu-config-test-" + std::to_string(getpid())).c_str());
    gPlatform.openText = CaptureOpen;
    gPlatform.writeText = CaptureWrite;
    gPlatform.closeText = CaptureClose;
    KOBU_traceSetMask(0);
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    // Drops whatever switching the trace on may have written, so the search sees only the traced
    // call.
    gTraceText.clear();
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1025, 4, 0), 0);
    // The trace shows 1025 as the caller gave it, not the rounded 1028 that is stored.
    EXPECT_NE(gTraceText.find("size:1025 \n\t\tbuffers:4 mode:0 Returned:0x0 \n"), std::string::npos) << gTraceText;
    gTraceText.clear();
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1025, 3, 0), -1);
    // The result is printed in hexadecimal, so -1 appears as 0xffffffff.
    EXPECT_NE(gTraceText.find("size:1025 \n\t\tbuffers:3 mode:0 Returned:0xffffffff \n"), std::string::npos)
        << gTraceText;
    KOBU_traceSetEnable(0);
    DetachTraceSettings();
}

}  // namespace
}  // namespace kobu
