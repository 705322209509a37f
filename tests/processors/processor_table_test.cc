// Processor table: ProcID hand-out and its limit, the HpidRecord slots, the
// one-time set-up with the default record-file path, the ProcID rules and
// the teardown of KOBU_Quit.
#include "processors/processor_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/channel_registry.h"
#include "control/config.h"
#include "control/errors.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "protocol/intake.h"
#include "recording/record_file.h"
#include "trace_capture.h"

namespace kobu {
namespace {

// The working directory handed out by the fake, or a failure.
std::string gDirectory;
// A negative errno value that the fake returns instead of a path; 0 lets it succeed.
int32_t gDirectoryFailure = 0;
// Shows how often the one-time set-up ran. Neither this counter nor the ProcID count is reset
// between tests, yet many tests expect ProcID 1 or a single call, so each test needs a process of
// its own.
int gDirectoryCalls = 0;

int32_t FakeCurrentDirectory(char *buffer, uint32_t size) {
    gDirectoryCalls++;
    if (gDirectoryFailure != 0) return gDirectoryFailure;
    // Counts the terminating zero, so a path that fills the buffer without room for it is refused
    // with -ERANGE.
    if (gDirectory.size() + 1 > size) return -ERANGE;
    memcpy(buffer, gDirectory.c_str(), gDirectory.size() + 1);
    return 0;
}

void *FailingAllocate(size_t) { return nullptr; }
void SilentOutput(const char *, size_t) {}
void SilentBox(const char *, const char *, void *) {}

// Fixes the working directory and keeps alerts off the test output.
void UseDirectory(const std::string &dir) {
    // Must run before the first KOBU_Init of a test, because the directory is asked for only once
    // per process.
    gDirectory = dir;
    gPlatform.currentDirectory = FakeCurrentDirectory;
    gPlatform.writeStandardError = SilentOutput;
    KOBU_SetAlertHandler(SilentBox, nullptr);
}

// Handles kept for the life of the process, as a debugger host keeps them.
// A plain array: it outlives static destructors, so the handles stay reachable.
HpidRecord *gHandles[kTableSize];
// The next free slot in gHandles; it only grows, since nothing is given back.
uint32_t gHandleCount = 0;
void Keep(HpidRecord *hpid) { gHandles[gHandleCount++] = hpid; }

// For calls that must succeed: both output pointers receive the same handle. Tests of a failing
// KOBU_Init call it directly, so they can check that the pointers stay untouched.
HpidRecord *Init() {
    HpidRecord *hpid = nullptr, *entry = nullptr;
    EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    EXPECT_EQ(hpid, entry);
    Keep(hpid);
    return hpid;
}

int32_t NoRequest(int32_t, DriverRequest *, void *) { return 0; }

// Registers the handle's processor with a minimal version-3 record.
ProcInstance *Register(HpidRecord *hpid) {
    // Only the version and the request callback are set. There is no context and there are no
    // completion callbacks.
    uintptr_t rec[10] = {3, reinterpret_cast<uintptr_t>(&NoRequest), 0, 0, 0, 0, 0, 0, 0, 0};
    return hpid->Register(rec, static_cast<uint32_t>(hpid->ProcID));
}

TEST(ProcessorTable, ProcIdsRunFrom1To65535ThenInitFails) {
    UseDirectory("/tmp");
    // Uses up every ProcID. The fatal checks stop the loop at the first wrong number instead of
    // reporting thousands of follow-up failures.
    for (uint32_t expected = 1; expected <= kMaxProcessors; expected++) {
        HpidRecord *hpid = nullptr, *entry = nullptr;
        ASSERT_EQ(KOBU_Init("b", "c", &hpid, &entry), 0) << expected;
        Keep(hpid);
        ASSERT_EQ(hpid->ProcID, expected);
    }
    EXPECT_EQ(ProcessorCount, kMaxProcessors);
    // A successful KOBU_Init clears the flag of the ProcID it hands out. Setting the last one
    // shows that the refused call does not clear it on its way out.
    RegisteredFlags[kMaxProcessors] = 1;
    // An address that is only compared and never followed; it reveals any write to the output
    // pointers.
    HpidRecord *sentinel = reinterpret_cast<HpidRecord *>(0x1234);
    HpidRecord *hpid = sentinel, *entry = sentinel;
    EXPECT_EQ(KOBU_Init("b", "c", &hpid, &entry), -1);
    EXPECT_EQ(hpid, sentinel);
    EXPECT_EQ(entry, sentinel);
    EXPECT_EQ(RegisteredFlags[kMaxProcessors], 1u);
    EXPECT_EQ(ProcessorCount, kMaxProcessors);
    // Running out of ProcIDs is told by the return value alone; no error is stored.
    EXPECT_EQ(KOBU_TestErr(), 0);
    EXPECT_EQ(gDirectoryCalls, 1);
}

TEST(ProcessorTable, HandleSlotsHoldTheEntryPointsAndTheProcId) {
    UseDirectory("/tmp");
    HpidRecord *first = Init();
    RegisteredFlags[2] = 1;  // a stale flag is cleared for the ProcID handed out
    HpidRecord *hpid = Init();
    ASSERT_NE(hpid, nullptr);
    EXPECT_NE(hpid, first);
    EXPECT_EQ(hpid->Register, &KOBU_Register);
    EXPECT_EQ(hpid->Start_Message, &KOBU_Start_Message);
    EXPECT_EQ(hpid->End_Message, &KOBU_End_Message);
    EXPECT_EQ(hpid->Data_Received, &KOBU_Data_Received);
    EXPECT_EQ(hpid->Process_Data_Queue, &KOBU_Process_Data_Queue);
    EXPECT_EQ(hpid->ProcID, 2u);
    EXPECT_EQ(hpid->Unregister, &KOBU_Unregister);
    EXPECT_EQ(RegisteredFlags[2], 0u);
    EXPECT_EQ(ProcIdOf(hpid), 2u);
    EXPECT_EQ(ProcIdOf(nullptr), 0u);
}

TEST(ProcessorTable, FirstInitAppliesTheDefaults) {
    // 247 characters plus the 12 of "/logfile.kob" plus the terminating zero make 260, the whole
    // path buffer.
    UseDirectory(std::string("/") + std::string(246, 'd'));  // 247 characters: exactly 260 bytes
    // Values that differ from the defaults, so the checks below prove that the set-up overwrote
    // them.
    mainBufferSize = 4096;
    bufferingMode = 1;
    Init();
    EXPECT_EQ(KOBU_TestErr(), 0);
    const char *path = nullptr;
    int32_t size = 0;
    uint32_t fullMode = 9, openMode = 9;
    KOBU_GetLogFileConfig(nullptr, &path, &size, &fullMode, &openMode);
    EXPECT_EQ(std::string(path), gDirectory + "/logfile.kob");
    EXPECT_EQ(strlen(path) + 1, kPathBytes);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(fullMode, 0u);
    EXPECT_EQ(openMode, 2u);
    EXPECT_EQ(mainBufferSize, 1024u);
    EXPECT_EQ(mainBufferCount, 4u);
    EXPECT_EQ(bufferingMode, 0u);
    EXPECT_NE(InputRegistry, nullptr);
    EXPECT_NE(OutputRegistry, nullptr);
}

TEST(ProcessorTable, DirectoryOneCharacterTooLongReportsCode4AndStillSucceeds) {
    // One character more than the longest directory that fits: 248 + 12 + 1 = 261 bytes.
    UseDirectory(std::string("/") + std::string(247, 'd'));  // 248 characters
    mainBufferSize = 4096;
    HpidRecord *hpid = nullptr, *entry = nullptr;
    // A failed set-up does not fail the call: the handle is valid, and the problem shows up only
    // as a stored error.
    EXPECT_EQ(KOBU_Init("b", "c", &hpid, &entry), 0);
    ASSERT_NE(hpid, nullptr);
    Keep(hpid);
    EXPECT_EQ(hpid->ProcID, 1u);
    EXPECT_EQ(CountErrors(kCategoryGeneral), 1u);
    EXPECT_STREQ(KOBU_GetErrStr(), ErrorMessage(CannotStoreLogfilePath));
    EXPECT_EQ(mainBufferSize, 4096u);  // the set-up stopped before the buffers
    EXPECT_EQ(InputRegistry, nullptr);
}

// Pairs a negative errno value from the platform with the error code expected in the store.
struct DirectoryFailure {
    int32_t failure;
    uint32_t code;
};

class DirectoryFailureTest : public ::testing::TestWithParam<DirectoryFailure> {};

TEST_P(DirectoryFailureTest, MapsToItsErrorCode) {
    UseDirectory("/tmp");
    gDirectoryFailure = GetParam().failure;
    EXPECT_EQ(ProcIdOf(Init()), 1u);
    EXPECT_EQ(CountErrors(kCategoryGeneral), 1u);
    EXPECT_STREQ(KOBU_GetErrStr(), ErrorMessage(GetParam().code));
    EXPECT_EQ(OutputRegistry, nullptr);
    // Later processors do not try the set-up again.
    gDirectoryFailure = 0;
    EXPECT_EQ(ProcIdOf(Init()), 2u);
    EXPECT_EQ(gDirectoryCalls, 1);
}

// The first two values have messages of their own. -EACCES stands for any other failure, which
// ends up as InternalError.
INSTANTIATE_TEST_SUITE_P(Errno, DirectoryFailureTest,
                         ::testing::Values(DirectoryFailure{-ENOMEM, InsufficientMemory},
                                           DirectoryFailure{-ERANGE, CannotStoreLogfilePath},
                                           DirectoryFailure{-EACCES, InternalError}));

TEST(ProcessorTable, FailedAllocationHandsOutNothingAndRepeatsNoSetUp) {
    UseDirectory("/tmp");
    // Runs the set-up while allocation still works, so the failure below concerns the handle
    // alone.
    Init();
    gPlatform.allocate = FailingAllocate;
    HpidRecord *sentinel = reinterpret_cast<HpidRecord *>(0x99);
    HpidRecord *hpid = sentinel, *entry = sentinel;
    EXPECT_EQ(KOBU_Init("b", "c", &hpid, &entry), -1);
    gPlatform.allocate = kDefaultPlatform.allocate;
    EXPECT_EQ(hpid, sentinel);
    EXPECT_EQ(entry, sentinel);
    // The count did not move, so the next successful call gets ProcID 2 and no number is lost.
    EXPECT_EQ(ProcessorCount, 1u);
    EXPECT_EQ(KOBU_TestErr(), 0);
    EXPECT_EQ(ProcIdOf(Init()), 2u);
    EXPECT_EQ(gDirectoryCalls, 1);
}

TEST(ProcessorTable, LookupAndStoreFollowTheEntryZeroRule) {
    UseDirectory("/tmp");
    // Two calls bring ProcessorCount to 2, which makes 3 and above the out-of-range IDs in this
    // test.
    Init();
    Init();
    ProcInstance one = {}, two = {}, other = {};
    // Falls back to entry 0, which is still empty at this point, hence null.
    EXPECT_EQ(LookupInstance(5), nullptr);
    StoreInstance(1, &one);
    StoreInstance(2, &two);
    EXPECT_EQ(ProcessorTable[0], &one);
    EXPECT_EQ(LookupInstance(2), &two);
    EXPECT_EQ(LookupInstance(3), &one);        // above ProcessorCount: entry 0
    EXPECT_EQ(LookupInstance(70000), &one);
    EXPECT_FALSE(IsLiveProcessor(2));          // flag still clear
    RegisteredFlags[2] = 1;
    EXPECT_TRUE(IsLiveProcessor(2));
    // Even with its flag set, 0 is not a ProcID. The large values below must be refused as well,
    // though LookupInstance would answer them with entry 0.
    RegisteredFlags[0] = 1;
    EXPECT_FALSE(IsLiveProcessor(0));
    EXPECT_FALSE(IsLiveProcessor(3));
    EXPECT_FALSE(IsLiveProcessor(65536));
    EXPECT_FALSE(IsLiveProcessor(0xFFFFFFFFu));
    StoreInstance(7, &other);                  // above ProcessorCount: entry 0
    EXPECT_EQ(ProcessorTable[0], &other);
    EXPECT_EQ(ProcessorTable[7], nullptr);
    StoreInstance(1, nullptr);
    EXPECT_EQ(ProcessorTable[0], nullptr);
    // Entry 0 is empty again, but the instance of ProcID 2 still counts.
    EXPECT_TRUE(AnyInstanceLeft());
    StoreInstance(2, nullptr);
    EXPECT_FALSE(AnyInstanceLeft());
}

TEST(ProcessorTable, QuitEmptiesTheStoreOnlyWhenNoInstanceIsLeft) {
    UseDirectory("/tmp");
    HpidRecord *first = Init();
    HpidRecord *second = Init();
    ASSERT_NE(Register(first), nullptr);
    ASSERT_TRUE(IsLiveProcessor(1));
    // A stored error serves as a marker: as long as KOBU_TestErr returns 1, the store has not been
    // emptied.
    ReportError(kCategoryConfig, MustBeDisabled);
    EXPECT_EQ(KOBU_Quit(second), 0);
    EXPECT_EQ(KOBU_Quit(nullptr), 0);
    EXPECT_EQ(KOBU_TestErr(), 1);
    EXPECT_NE(InputRegistry, nullptr);
    EXPECT_EQ(KOBU_Quit(first), 0);  // the driver has not unregistered yet
    EXPECT_EQ(KOBU_TestErr(), 1);
    EXPECT_NE(LookupInstance(1), nullptr);
    // Unregistering removes the last instance but leaves the store alone. Only the following
    // KOBU_Quit empties it and drops the registries.
    KOBU_Unregister(1);
    EXPECT_EQ(KOBU_TestErr(), 1);
    EXPECT_EQ(KOBU_Quit(nullptr), 0);
    EXPECT_EQ(KOBU_TestErr(), 0);
    EXPECT_EQ(InputRegistry, nullptr);
    EXPECT_EQ(OutputRegistry, nullptr);
    // The count still includes the error reported above, so the teardown empties the store without
    // resetting this number.
    EXPECT_EQ(KOBU_GetErrCount(), 1);
}

TEST(ProcessorTable, QuitDisablesALiveProcessor) {
    UseDirectory("/tmp");
    HpidRecord *hpid = Init();
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0);  // memory mode: no record file
    ProcInstance *inst = Register(hpid);
    ASSERT_NE(inst, nullptr);
    // Enabling raises EnabledCount to 1, which KOBU_Quit has to bring back to 0 by disabling the
    // processor.
    ASSERT_EQ(KOBU_Enable(hpid), 0);
    ASSERT_EQ(EnabledCount, 1u);
    EXPECT_EQ(KOBU_Quit(hpid), 0);
    EXPECT_EQ(inst->Enabled, 0u);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(LookupInstance(1), inst);  // only unregistration releases the instance
    KOBU_Unregister(1);
}

TEST(ProcessorTable, InitAfterTeardownContinuesCountingWithoutDefaults) {
    UseDirectory("/tmp");
    HpidRecord *hpid = Init();
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 2048, 6, 1), 0);
    // No instance was ever registered, so this call already does the full teardown.
    KOBU_Quit(hpid);
    EXPECT_EQ(OutputRegistry, nullptr);
    EXPECT_EQ(ProcIdOf(Init()), 2u);
    // The settings 2048, 6 and 1 survive; a second set-up would have put 1024, 4 and 0 in their
    // place.
    EXPECT_EQ(mainBufferSize, 2048u);
    EXPECT_EQ(mainBufferCount, 6u);
    EXPECT_EQ(bufferingMode, 1u);
    EXPECT_EQ(OutputRegistry, nullptr);  // made again only when next needed
    EXPECT_EQ(gDirectoryCalls, 1);
}

TEST(ProcessorTable, InitAndQuitWriteOneTraceRecordEach) {
    UseDirectory("/tmp");
    // The complement of both bits is passed, and the records for init and quit are the ones
    // expected in the capture.
    StartTraceCapture(~(KOBU_TRACE_INIT | KOBU_TRACE_QUIT));
    Init();
    const std::string first = kTracePrefix + std::string("KOBU_Init Board:board, CPU:cpu\n");
    EXPECT_EQ(gTraceText, first);
    // A KOBU_Init that hands out nothing is still traced.
    gPlatform.allocate = FailingAllocate;
    HpidRecord *hpid = nullptr, *entry = nullptr;
    EXPECT_EQ(KOBU_Init("b2", "c2", &hpid, &entry), -1);
    gPlatform.allocate = kDefaultPlatform.allocate;
    EXPECT_EQ(gTraceText, first + kTracePrefix + "KOBU_Init Board:b2, CPU:c2\n");
    // Drops the two earlier records so that the next check sees the quit record alone.
    gTraceText.clear();
    EXPECT_EQ(KOBU_Quit(nullptr), 0);
    EXPECT_EQ(gTraceText, kTracePrefix + std::string("KOBU_Quit\n"));
    StopTraceCapture();
}

TEST(ProcessorTable, FailedSetUpEndsInitWithoutItsTraceRecord) {
    UseDirectory(std::string("/") + std::string(247, 'd'));  // 248 characters: does not fit
    StartTraceCapture(~KOBU_TRACE_INIT);
    HpidRecord *hpid = nullptr, *entry = nullptr;
    // Returns 0 and a handle, yet leaves no record, unlike the failed allocation in the test
    // before, which is traced.
    EXPECT_EQ(KOBU_Init("b", "c", &hpid, &entry), 0);
    Keep(hpid);
    EXPECT_EQ(gTraceText, "");
    EXPECT_EQ(ProcIdOf(Init()), 2u);  // later processors are traced as usual
    EXPECT_EQ(gTraceText, kTracePrefix + std::string("KOBU_Init Board:board, CPU:cpu\n"));
    StopTraceCapture();
}

}  // namespace
}  // namespace kobu
