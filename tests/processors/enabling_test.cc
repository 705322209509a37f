// Enabling, disabling and target events, driven through the exported calls
// with the simulated driver. Every test runs in a fresh process.
#include "processors/enabling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/errors.h"
#include "foundation/list.h"
#include "foundation/ring_buffer.h"
#include "kobu.h"
#include "processors/processor_table.h"
#include "protocol/delivery.h"
#include "protocol/intake.h"
#include "recording/record_file.h"
#include "sim_driver.h"
#include "support/handles.h"

namespace {

using namespace kobu;

// Takes simulated processors through enabling, disabling and target events and checks the shared
// state these touch: EnabledCount, the host store, the record file, the error store and the paused
// flow. A test registers processors with NewProcessor, chooses memory mode or file mode, and then
// enables them through the exported calls. Messages, read requests and completions come in through
// the simulator, whose log shows what was asked of the driver. Alerts are collected in a vector
// local to the test, so the handler is taken out again before that vector goes away.
struct Alert {
    std::string title;
    std::string text;
};

// The context must be the vector given to KOBU_SetAlertHandler. The texts are copied into strings,
// so they outlive the call.
void CaptureAlert(const char *title, const char *text, void *context) {
    static_cast<std::vector<Alert> *>(context)->push_back({title, text});
}

HpidRecord *NewHandle() {
    HpidRecord *hpid = test_support::NewLastingHandle();
    EXPECT_NE(hpid, nullptr);
    return hpid;
}

// Registers the processor but does not enable it; that is left to the test, after it has chosen a
// mode.
SimDriver *NewProcessor(uint32_t family = KOBU_FAMILY_ZORIN) {
    SimDriver *sim = SimCreate(NewHandle(), SimConfigFor(family, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
    EXPECT_NE(SimRegister(sim), nullptr);
    return sim;
}

// Only after the first KOBU_Init, which applies the default configuration.
void UseMemoryMode() { ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0); }

// A directory of this process's own for the record file, removed at the end.
struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kobu_enabling_" + std::to_string(getpid()));
    // An existing directory is no error here. The process number in the path keeps test processes
    // that run side by side apart.
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string RecordFile() const { return (path / "record.kob").string(); }
};

// Differs from memory mode in the last buffer argument, 0 instead of 1. In the tests below
// openMode 0 plays an existing file back, 1 appends to it, and 2 and 7 start it afresh.
void UseFileMode(const std::string &path, uint32_t openMode) {
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 0), 0);
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, openMode), 0);
}

// Replaces whatever the file held, so a test can call it repeatedly on one path.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(Enabling, EnableAndDisableAreIdempotentAndQueriesFollow) {
    HpidRecord *unregistered = NewHandle();
    SimDriver *sim = NewProcessor();
    UseMemoryMode();

    EXPECT_EQ(KOBU_IsEnabled(unregistered), 0);
    // An unregistered handle is neither enabled nor configurable, so 0 from one query does not
    // imply 1 from the other.
    EXPECT_EQ(KOBU_IsKOBUConfigurable(unregistered), 0);
    EXPECT_EQ(KOBU_Enable(unregistered), -1);
    EXPECT_EQ(KOBU_Disable(unregistered), -1);
    EXPECT_EQ(KOBU_Enable(nullptr), -1);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(KOBU_IsKOBUConfigurable(sim->hpid), 1);

    EXPECT_EQ(KOBU_Enable(sim->hpid), 0);
    // A repeated enable succeeds without counting again. If it did count, one disable would leave
    // the count at 1 and the store would stay.
    EXPECT_EQ(KOBU_Enable(sim->hpid), 0);
    EXPECT_EQ(EnabledCount, 1u);
    EXPECT_EQ(KOBU_IsEnabled(sim->hpid), 1);
    // Being enabled rules out configuring: the answer was 1 before the enable.
    EXPECT_EQ(KOBU_IsKOBUConfigurable(sim->hpid), 0);
    EXPECT_TRUE(StoreExists());

    EXPECT_EQ(KOBU_Disable(sim->hpid), 0);
    EXPECT_EQ(KOBU_Disable(sim->hpid), 0);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(KOBU_IsEnabled(sim->hpid), 0);
    // The store lasts from the first enable to the last disable.
    EXPECT_FALSE(StoreExists());
}

TEST(Enabling, WarnsOfTooFewHostBuffersFromTheFifthProcessorOn) {
    std::vector<SimDriver *> sims;
    for (int i = 0; i < 6; i++) {
        sims.push_back(NewProcessor());
    }
    UseMemoryMode();
    std::vector<Alert> alerts;
    KOBU_SetAlertHandler(CaptureAlert, &alerts);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(KOBU_Enable(sims[i]->hpid), 0);
    }
    EXPECT_TRUE(alerts.empty());

    // The warning does not refuse the processor: the call returns 0 and the fifth one is enabled.
    EXPECT_EQ(KOBU_Enable(sims[4]->hpid), 0);
    EXPECT_EQ(KOBU_IsEnabled(sims[4]->hpid), 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "WARNING : Too Few KOBU Host Buffers");
    EXPECT_EQ(alerts[0].text,
              "You have enabled KOBU on more CPUs than there are KOBU host buffers.\n"
              "You should configure KOBU to have at least as many host buffers as there are CPUs which will "
              "simultaneously transmit data to the host.\n"
              "Failure to do so may result in data loss.");

    EXPECT_EQ(KOBU_Enable(sims[4]->hpid), 0);  // already enabled: no second box
    EXPECT_EQ(alerts.size(), 1u);
    // The warning is not given just once: the sixth processor brings a second one.
    EXPECT_EQ(KOBU_Enable(sims[5]->hpid), 0);
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(EnabledCount, 6u);
    KOBU_SetAlertHandler(nullptr, nullptr);
}

TEST(Enabling, PlaybackNeedsAnExistingRecordFileWithAGoodVersionWord) {
    TempDir dir;
    std::string path = dir.RecordFile();
    std::filesystem::remove(path);
    SimDriver *sim = NewProcessor();
    UseFileMode(path, 0);
    std::vector<Alert> alerts;
    KOBU_SetAlertHandler(CaptureAlert, &alerts);

    // A missing file gives -13 and one without a good version word gives -8. Neither failure
    // counts the processor as enabled.
    EXPECT_EQ(KOBU_Enable(sim->hpid), -13);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(KOBU_IsEnabled(sim->hpid), 0);

    WriteFile(path, {2, 0, 0});  // too short for a version word
    EXPECT_EQ(KOBU_Enable(sim->hpid), -8);
    // Long enough this time, but the value is refused. The same four bytes starting with 2 are
    // accepted below, so both the length and the value are checked.
    WriteFile(path, {7, 0, 0, 0});
    EXPECT_EQ(KOBU_Enable(sim->hpid), -8);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_FALSE(IsRecordFileOpen());

    WriteFile(path, {2, 0, 0, 0});
    EXPECT_EQ(KOBU_Enable(sim->hpid), 0);
    EXPECT_EQ(EnabledCount, 1u);
    EXPECT_FALSE(IsRecordFileOpen());  // playback keeps no recording handle
    KOBU_SetAlertHandler(nullptr, nullptr);
}

TEST(Enabling, RecordingOpensTheFileAtTheFirstEnableAndClosesItAtTheLastDisable) {
    TempDir dir;
    std::string path = dir.RecordFile();
    std::filesystem::remove(path);
    SimDriver *a = NewProcessor();
    SimDriver *b = NewProcessor();
    UseFileMode(path, 2);

    ASSERT_EQ(KOBU_Enable(a->hpid), 0);
    EXPECT_TRUE(IsRecordFileOpen());
    EXPECT_EQ(std::filesystem::file_size(path), 4u);  // the version word
    ASSERT_EQ(KOBU_Enable(b->hpid), 0);
    ASSERT_EQ(KOBU_Disable(a->hpid), 0);
    // The file is shared: it must stay open when a is disabled because b is still enabled.
    EXPECT_TRUE(IsRecordFileOpen());
    ASSERT_EQ(KOBU_Disable(b->hpid), 0);
    EXPECT_FALSE(IsRecordFileOpen());
}

// A record file left by an earlier session: the version word and one message.
const std::vector<uint8_t> kEarlierRecording = {2, 0, 0, 0, 12, 0, 1, 0, 5, 0, 0, 0, 'o', 'l', 'd', '!'};

TEST(Enabling, RecordingTruncatesOrAppendsToAnExistingFile) {
    struct Case {
        uint32_t openMode;
        // 4 means that only a fresh version word is left; the append case keeps all 16 earlier
        // bytes, the word and a 12-byte message.
        uintmax_t sizeAfterEnable;
    } cases[] = {{2, 4}, {7, 4}, {1, kEarlierRecording.size()}};
    // One processor serves all cases, so the disable at the end of each pass has to close the file
    // before the next pass opens another.
    SimDriver *sim = NewProcessor();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "fileOpenMode " << c.openMode);
        TempDir dir;
        std::string path = dir.RecordFile();
        WriteFile(path, kEarlierRecording);
        UseFileMode(path, c.openMode);
        ASSERT_EQ(KOBU_Enable(sim->hpid), 0);
        EXPECT_TRUE(IsRecordFileOpen());
        EXPECT_EQ(std::filesystem::file_size(path), c.sizeAfterEnable);
        const uint8_t payload[4] = {'n', 'e', 'w', '!'};
        ASSERT_EQ(SimSendMessage(sim, 0x300, payload, sizeof payload), 0);
        // A message takes 8 bytes ahead of its payload, so 4 payload bytes add 12: from 4 to 16
        // after truncation, from 16 to 28 when appending. The size is read while the file is still
        // open, so the bytes must have reached it by the time the send returns.
        EXPECT_EQ(std::filesystem::file_size(path), c.sizeAfterEnable + 12);
        ASSERT_EQ(KOBU_Disable(sim->hpid), 0);
        EXPECT_FALSE(IsRecordFileOpen());
    }
}

TEST(Enabling, AFailedRecordFileOpenLeavesTheProcessorDisabled) {
    SimDriver *sim = NewProcessor();
    std::vector<Alert> alerts;
    KOBU_SetAlertHandler(CaptureAlert, &alerts);
    // The directory is missing too, so the open cannot succeed by creating the file.
    UseFileMode("/nonexistent-dir-kobu/record.kob", 2);
    EXPECT_EQ(KOBU_Enable(sim->hpid), -1);
    // The record file is part of enabling: when it cannot be opened, neither the count nor the
    // processor's state may change.
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(KOBU_IsEnabled(sim->hpid), 0);
    KOBU_SetAlertHandler(nullptr, nullptr);
}

TEST(Enabling, TheLastDisableGivesBackTheStoreEvenAfterAModeChange) {
    SimDriver *a = NewProcessor();
    SimDriver *b = NewProcessor();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(a->hpid), 0);
    ASSERT_TRUE(StoreExists());

    // The mode changes through the handle of a processor that is disabled.
    ASSERT_EQ(KOBU_SetMainBufferConfig(b->hpid, 1024, 4, 0), 0);
    ASSERT_EQ(KOBU_Disable(a->hpid), 0);
    // The store was made in memory mode but the mode is now another one. The last disable has to
    // go by whether a store exists, not by the current mode, or the store would be left behind.
    EXPECT_FALSE(StoreExists());

    UseMemoryMode();
    // With memory mode set again, the next first enable builds a new store.
    EXPECT_EQ(KOBU_Enable(b->hpid), 0);
    EXPECT_TRUE(StoreExists());
}

TEST(Enabling, RegisteringAnEnabledProcessorAgainLowersTheCount) {
    SimDriver *sim = NewProcessor();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(sim->hpid), 0);
    ASSERT_TRUE(StoreExists());
    // Registering again takes the processor back to disabled without a call to KOBU_Disable, so it
    // has to do the work of a last disable: lower the count from 1 to 0 and give back the store.
    ASSERT_NE(SimRegister(sim), nullptr);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(KOBU_IsEnabled(sim->hpid), 0);
    EXPECT_FALSE(StoreExists());
    EXPECT_EQ(KOBU_Enable(sim->hpid), 0);
    // Would be 2 if the second registration had left the old count standing.
    EXPECT_EQ(EnabledCount, 1u);
}

TEST(Events, ResultsAndRunStates) {
    HpidRecord *unregistered = NewHandle();
    SimDriver *sim = NewProcessor();
    // The rows run in order on the same processors, so an expected run state builds on the rows
    // before it: 2 after loading and halting is what the running event left.
    struct Case {
        HpidRecord *hpid;
        int32_t event;
        int32_t result;
        uint32_t runState;  // of sim's processor afterwards
    } cases[] = {
        {unregistered, KOBU_EVENT_RUNNING, -1, 0},
        {unregistered, KOBU_EVENT_PGM_COMPLETED, -1, 0},
        {unregistered, KOBU_EVENT_LOADED, 0, 0},
        {unregistered, KOBU_EVENT_HALTED, 0, 0},
        {unregistered, KOBU_EVENT_RESET, 0, 0},
        {unregistered, 6, -10, 0},
        {sim->hpid, -1, -10, 0},
        {sim->hpid, KOBU_EVENT_RUNNING, 0, 2},
        {sim->hpid, KOBU_EVENT_LOADED, 0, 2},
        {sim->hpid, KOBU_EVENT_HALTED, 0, 2},
        {sim->hpid, KOBU_EVENT_PGM_COMPLETED, 0, 3},
        {sim->hpid, KOBU_EVENT_RESTARTED, 0, 1},
        {sim->hpid, KOBU_EVENT_RUNNING, 0, 2},
        {sim->hpid, KOBU_EVENT_RESET, 0, 1},
    };
    for (const Case &c : cases) {
        // An unknown event gives -10 even for an unregistered handle, so the event number is
        // judged before the handle. Loading, halting and resetting are accepted without a
        // registration, running and completing are not.
        EXPECT_EQ(KOBU_OnEvent(c.hpid, c.event), c.result) << "event " << c.event;
        // Checked for the unregistered rows as well, to show that their events do not reach the
        // registered processor.
        EXPECT_EQ(sim->instance->RunState, c.runState) << "event " << c.event;
    }
}

TEST(Events, AResetOfAnUnregisteredProcessorTouchesNothing) {
    HpidRecord *unregistered = NewHandle();
    // This error and the paused flow are there to be lost: the reset returns 0, and only their
    // survival shows that it did nothing.
    ReportError(kCategoryDataFlow, FlowPaused);
    flowPaused = 1;
    EXPECT_EQ(KOBU_OnEvent(unregistered, KOBU_EVENT_RESET), 0);
    EXPECT_EQ(CountErrors(kAllCategories), 1u);
    EXPECT_EQ(flowPaused, 1);
}

TEST(Events, ResetDropsEverythingHeldForTheProcessor) {
    SimDriver *sim = NewProcessor();
    SimDriver *other = NewProcessor();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(sim->hpid), 0);
    ASSERT_EQ(KOBU_Enable(other->hpid), 0);
    ASSERT_EQ(SimConnectLink(sim), 0);
    ASSERT_EQ(SimConnectLink(other), 0);
    uint32_t p = SimProcID(sim);

    // Queued transfers, a channel with buffered bytes, a paused flow, an
    // intake in progress and errors in the store.
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(SendData(AllocateHostBuffer(8, p), 8, 0x2000, 0x11, 0x100, 0, p), 0);
    }
    // A transfer for the second processor serves as the control: after the reset it must still be
    // queued while the two above are gone.
    ASSERT_EQ(SendData(AllocateHostBuffer(4, SimProcID(other)), 4, 0x2000, 0x11, 0x100, 0, SimProcID(other)), 0);
    void *handle = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_OUTPUT, "out", 0x100, &handle, 0), 0);
    // The handle given out is the channel object itself, which lets the test look at its ring and
    // its requests.
    OutputChannel *out = static_cast<OutputChannel *>(handle);
    // Put straight into the ring. Four bytes are fewer than the 16 asked for next, so that request
    // stays pending and the reset finds both bytes and a request to drop.
    RingWrite(out->ring, "abcd", 4);
    ASSERT_EQ(SimSendReadRequest(sim, 0x100, 0x2000, 16, 0x1), 0);  // waits for 16 bytes
    ASSERT_EQ(FifoCount(&out->requests), 1u);
    // A message already stored, seen by an InputChannel of the processor.
    void *input = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_INPUT, "in", 0x300, &input, 0), 0);
    ASSERT_EQ(SimSendMessage(sim, 0x300, "old!", 4), 0);
    uint32_t messages = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(input, &messages), 0);
    // Proves that the channel did see the stored message before the reset; without this the 0
    // expected later would show nothing.
    ASSERT_EQ(messages, 1u);
    // The pause and the started intake are set by hand, as only their clearing matters here.
    flowPaused = 1;
    intakeStarted = 1;
    ReportError(kCategoryDataFlow, FlowPaused);
    ReportError(kCategoryDataFlow, FlowResumed);
    // Empties the log of what the setup caused, so that the restart counted below can only come
    // from the reset.
    SimClearLog(sim);

    EXPECT_EQ(KOBU_OnEvent(sim->hpid, KOBU_EVENT_RESET), 0);

    EXPECT_EQ(sim->instance->RunState, 1u);
    EXPECT_EQ(FifoCount(SendQueueOf(sim->instance)), 0u);
    // The transfer of the other processor is still there, so the queues are cleared by processor
    // and not as a whole.
    EXPECT_EQ(FifoCount(SendQueueOf(other->instance)), 1u);
    EXPECT_EQ(RingCount(out->ring), 0u);
    EXPECT_EQ(FifoCount(&out->requests), 0u);
    EXPECT_EQ(out->requestedBytes, 0u);
    EXPECT_EQ(KOBU_IsFlowHalted(), 0);
    EXPECT_EQ(intakeStarted, 0);
    // A reset does not disable. This is also why the link restart follows: a disabled processor
    // gets none.
    EXPECT_EQ(sim->instance->Enabled, 1u);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_RESTART_LINK), 1u);
    // Two errors were stored before and just one is left, the one the reset reports itself. The
    // store therefore has to be cleared before that report, or the report would be lost too.
    ASSERT_EQ(CountErrors(kAllCategories), 1u);
    EXPECT_EQ(CountErrors(kCategoryDataFlow), 1u);
    EXPECT_STREQ(TakeErrorMessage(kAllCategories), ErrorMessage(ServerReset));

    // The stored message no longer counts as the processor's; a new one does.
    ASSERT_EQ(KOBU_GetNumMsgs(input, &messages), 0);
    EXPECT_EQ(messages, 0u);
    ASSERT_EQ(SimSendMessage(sim, 0x300, "new!", 4), 0);
    ASSERT_EQ(KOBU_GetNumMsgs(input, &messages), 0);
    // 1 and not 2: the message from before the reset stays uncounted when new ones arrive.
    EXPECT_EQ(messages, 1u);
    KOBU_CloseChannel(input);
    KOBU_CloseChannel(handle);
}

TEST(Events, RestartRestartsAReadyLinkAndDrainsCompletions) {
    SimDriver *ready = NewProcessor();
    SimDriver *notReady = NewProcessor();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(ready->hpid), 0);
    ASSERT_EQ(KOBU_Enable(notReady->hpid), 0);
    // Only this processor gets a link. Both are enabled, so the link alone accounts for the
    // different outcome.
    ASSERT_EQ(SimConnectLink(ready), 0);
    SimClearLog(ready);
    SimQueueCompletion(ready, 0x51);
    SimQueueCompletion(ready, 0x52);

    EXPECT_EQ(KOBU_OnEvent(ready->hpid, KOBU_EVENT_RESTARTED), 0);
    // The restart of the link is the only request; the completions are drained through calls that
    // are logged separately.
    ASSERT_EQ(ready->requests.size(), 1u);
    EXPECT_EQ(ready->requests[0].code, KOBU_REQ_RESTART_LINK);
    // Fetch 0x51, release it, fetch 0x52, release it, fetch 0.
    ASSERT_EQ(ready->completionCalls.size(), 5u);
    EXPECT_FALSE(ready->completionCalls[0].release);
    EXPECT_EQ(ready->completionCalls[0].a, -1);
    EXPECT_EQ(ready->completionCalls[0].b, -1);
    EXPECT_TRUE(ready->completionCalls[1].release);
    EXPECT_EQ(ready->completionCalls[1].handle, 0x51u);
    EXPECT_EQ(ready->completionCalls[3].handle, 0x52u);
    // The fetch that finds nothing ends the draining, so it is not followed by a release.
    EXPECT_EQ(ready->completionCalls[4].handle, 0u);

    SimClearLog(notReady);
    EXPECT_EQ(KOBU_OnEvent(notReady->hpid, KOBU_EVENT_RESTARTED), 0);
    EXPECT_EQ(SimCount(notReady, KOBU_REQ_RESTART_LINK), 0u);
    // The run state changes even though no link could be restarted.
    EXPECT_EQ(notReady->instance->RunState, 1u);
}

TEST(Events, ADisabledProcessorIsResetWithoutALinkRestart) {
    SimDriver *sim = NewProcessor();
    // The link is up, so the missing restart below can only be due to the processor not being
    // enabled.
    ASSERT_EQ(SimConnectLink(sim), 0);
    SimClearLog(sim);
    EXPECT_EQ(KOBU_OnEvent(sim->hpid, KOBU_EVENT_RESET), 0);
    // The log is empty altogether, which is stricter than counting restarts: the reset asks
    // nothing of the driver, yet the run state still becomes 1.
    EXPECT_TRUE(sim->requests.empty());
    EXPECT_EQ(sim->instance->RunState, 1u);
}

}  // namespace
