// The requests the family adapters hand to a driver: a small logging driver
// records a copy of every block, word buffer, argument block and transfer
// bytes, answers with scripted results and holds completions.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "control/errors.h"
#include "kobu.h"
#include "processors/family_ops.h"
#include "processors/processor_table.h"
#include "protocol/delivery.h"
#include "trace_capture.h"
#include "support/handles.h"

using namespace kobu;

namespace {

using test_support::GiveBackHandles;
using test_support::KeepHandle;

// The fixture has the same name as the adapter struct in the library, and inside a test body the
// plain name finds the fixture. That is why the tests write kobu::FamilyOps when they mean the
// struct.
class FamilyOps : public testing::Test {
  protected:
    // Gives back the handles that RegisterProcessor kept through KeepHandle. gtest runs this after
    // a failed assertion too, so a test body needs no clean-up of its own for them.
    void TearDown() override { GiveBackHandles(); }
};

// The tests check these copies and do not follow block.DataPtr after the call, since the driver
// cannot count on the buffer behind it living longer than the request. Which of the last three
// members is filled depends on the code; the others stay zero or empty.
struct LoggedRequest {
    int32_t code;                    // request code
    DriverRequest block;             // the block as the driver received it
    uint8_t word[4];                 // the word buffer (codes 0..3), after a read filled it
    KOBU_CommandArgs args;           // the argument block (code 64)
    std::vector<uint8_t> transfer;   // the transfer bytes in whole 4-byte units (code 57)
};

// One object stands behind each registered processor and reaches the callbacks as their context
// pointer. It must outlive every call that can still reach that processor.
struct LoggingDriver {
    std::vector<LoggedRequest> log;
    std::deque<int32_t> results;        // next callback results; 0 when empty
    uint8_t readBytes[4] = {0, 0, 0, 0}; // what a word read delivers
    uint32_t transferStatus = 0;        // Status written back for code 57
    uintptr_t heldCompletions = 0;      // FetchCompletion hands out held..1, then 0
    int fetchCalls = 0;
    std::vector<uintptr_t> released;
};

// The request callback that RegisterProcessor puts into the record. It logs first and takes the
// scripted result afterwards, so a request that is answered with a failure is counted in the log
// like any other.
int32_t LogRequest(int32_t code, DriverRequest *request, void *context) {
    LoggingDriver *driver = static_cast<LoggingDriver *>(context);
    LoggedRequest entry{};
    entry.code = code;
    // The block is copied before Status is overwritten further down. The logged Status is
    // therefore the value the adapter sent, not the driver's answer.
    entry.block = *request;
    if (code >= KOBU_REQ_TUVIK_READ_WORD && code <= KOBU_REQ_WRITE_WORD) {
        if (code == KOBU_REQ_TUVIK_READ_WORD || code == KOBU_REQ_READ_WORD) {
            // The read bytes must be in the buffer before the copy below is taken, otherwise the
            // log would show the buffer's old content for a read.
            std::memcpy(request->DataPtr, driver->readBytes, 4);
        }
        std::memcpy(entry.word, request->DataPtr, 4);
    } else if (code == KOBU_REQ_COMMAND) {
        // Copied by value because the argument block belongs to the caller; the input and output
        // addresses inside it are kept as numbers only.
        std::memcpy(&entry.args, request->DataPtr, sizeof entry.args);
    } else if (code == KOBU_REQ_TRANSFER) {
        const uint8_t *bytes = static_cast<const uint8_t *>(request->DataPtr);
        // Rounds the byte count up to a multiple of 4: BitLength 40 gives 5 bytes, and (5 + 3) &
        // ~3 = 8 bytes are read. A test's data array must therefore be as long as the rounded
        // size, not just the sent length.
        entry.transfer.assign(bytes, bytes + ((request->BitLength / 8 + 3) & ~3u));
        request->Status = driver->transferStatus;
    }
    driver->log.push_back(entry);
    // A test that scripts nothing gets success for every request, and so does one whose script has
    // run out.
    if (driver->results.empty()) {
        return 0;
    }
    const int32_t rc = driver->results.front();
    driver->results.pop_front();
    return rc;
}

// Hands out the held completions as falling numbers: with 2 held, the calls return 2, 1 and then
// 0. The closing call that returns 0 is counted in fetchCalls as well, so draining n completions
// costs n + 1 calls.
uintptr_t Fetch(int32_t a, int32_t b, void *context) {
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    LoggingDriver *driver = static_cast<LoggingDriver *>(context);
    ++driver->fetchCalls;
    return driver->heldCompletions > 0 ? driver->heldCompletions-- : 0;
}

// Returns a non-zero value on purpose of the check in the recovery test: both held handles must be
// released although each release answers 7.
int32_t ReleaseHandle(uintptr_t handle, void *context) {
    static_cast<LoggingDriver *>(context)->released.push_back(handle);
    return 7;
}

// Registration records and command arguments carry pointers as integers. Function pointers are
// cast to const void * before they are passed in here.
uintptr_t Word(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A new processor registered by version 3 with the logging driver.
uint32_t RegisterProcessor(LoggingDriver *driver, uint32_t procType, uint32_t endian = 0, bool completions = true,
                           bool callback = true) {
    // KOBU_Init hands out the ProcID first, then Register fills in the processor from the record.
    // The handle is kept so that TearDown can give it back.
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    KeepHandle(hpid);
    // Slot order: record version, request callback, its context, processor type, endianness, fetch
    // callback, release callback, then three zero slots. A zero in a callback slot means the
    // processor has no such callback.
    const uintptr_t record[10] = {3,
                                  callback ? Word(reinterpret_cast<const void *>(&LogRequest)) : 0,
                                  Word(driver),
                                  procType,
                                  endian,
                                  completions ? Word(reinterpret_cast<const void *>(&Fetch)) : 0,
                                  completions ? Word(reinterpret_cast<const void *>(&ReleaseHandle)) : 0,
                                  0,
                                  0,
                                  0};
    const uint32_t id = static_cast<uint32_t>(hpid->ProcID);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_NE(hpid->Register(record, id), nullptr);
    return id;
}

// Everything of the block beyond what a request sets stays zero.
void ExpectUntouchedTail(const DriverRequest &block) {
    EXPECT_EQ(block.Reserved, 0u);
    for (uint32_t word : block.Reserved2) {
        EXPECT_EQ(word, 0u);
    }
}

// For requests without a target address (flow, link restart, command), where only Status and
// DataPtr may differ from zero. DataPtr is tested for presence only, so the caller checks what it
// points to.
void ExpectAllZeroBut(const DriverRequest &block, uint32_t status, bool dataPtr) {
    EXPECT_EQ(block.TargetAddr, 0u);
    EXPECT_EQ(block.AuxValue, 0u);
    EXPECT_EQ(block.BitLength, 0u);
    EXPECT_EQ(block.Page, 0u);
    EXPECT_EQ(block.Status, status);
    EXPECT_EQ(block.PartialFlag, 0u);
    EXPECT_EQ(block.NotifyFunc, 0u);
    EXPECT_EQ(block.NotifyParam, 0u);
    EXPECT_EQ(block.DataPtr != nullptr, dataPtr);
    ExpectUntouchedTail(block);
}

// One row describes a write and a read at the same place, as both must produce the same block and
// differ only in the request code.
struct WordCase {
    uint32_t procType;
    uint32_t byteOffset;
    int32_t writeCode;
    int32_t readCode;
    uint32_t targetAddr;  // base 0x100
    uint32_t auxValue;
    uint32_t bitLength;
    uint32_t page;
    uint8_t written[4];   // word buffer of a write of 0x12345678
    uint32_t readValue;   // result of a read that delivers 78 56 34 12
};

// Expected addresses for base 0x100: byte addressing gives 0x100 + 5 = 0x105, while two-byte units
// give 0x100 + 5 / 2 = 0x102. TUVIK doubles the unit address: (0x100 + 3 / 2) * 2 = 0x202. From
// the bytes 78 56 34 12 PLOEN uses only the first two, although its BitLength is 32, and TUVIK
// joins them high byte first to 0x7856.
const WordCase kWordCases[] = {
    {KOBU_FAMILY_ZORIN, 5, 3, 2, 0x105, 0, 32, 0, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {KOBU_FAMILY_KELVO, 5, 3, 2, 0x102, 1, 16, 1, {0x78, 0x56, 0, 0}, 0x5678},
    {KOBU_FAMILY_MAVRA, 2, 3, 2, 0x102, 0, 32, 0, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {KOBU_FAMILY_TUVIK, 3, 1, 0, 0x202, 1, 16, 1, {0x78, 0x56, 0, 0}, 0x7856},
    {KOBU_FAMILY_PLOEN, 3, 3, 2, 0x101, 1, 32, 1, {0x78, 0x56, 0, 0}, 0x5678},
};

TEST_F(FamilyOps, WordWriteAndReadBlocksOfEveryFamily) {
    for (const WordCase &c : kWordCases) {
        SCOPED_TRACE(testing::Message() << "family " << c.procType);
        LoggingDriver driver;
        const uint32_t id = RegisterProcessor(&driver, c.procType);
        ASSERT_EQ(WriteTargetWord(0x100, c.byteOffset, 0x12345678, id), 0);
        std::memcpy(driver.readBytes, "\x78\x56\x34\x12", 4);
        uint32_t value = 0;
        ASSERT_EQ(ReadTargetWord(0x100, c.byteOffset, &value, id), 0);
        EXPECT_EQ(value, c.readValue);
        // A fatal check, because the loop below indexes both entries.
        ASSERT_EQ(driver.log.size(), 2u);
        // Entry 0 is the write and entry 1 the read.
        for (int i = 0; i < 2; ++i) {
            const LoggedRequest &r = driver.log[i];
            EXPECT_EQ(r.code, i == 0 ? c.writeCode : c.readCode);
            EXPECT_EQ(r.block.TargetAddr, c.targetAddr);
            EXPECT_EQ(r.block.AuxValue, c.auxValue);
            EXPECT_EQ(r.block.BitLength, c.bitLength);
            EXPECT_EQ(r.block.Page, c.page);
            EXPECT_EQ(r.block.Status, 0u);
            EXPECT_EQ(r.block.PartialFlag, 0u);
            EXPECT_EQ(r.block.NotifyFunc, 0u);
            EXPECT_EQ(r.block.NotifyParam, 0u);
            EXPECT_NE(r.block.DataPtr, nullptr);
            ExpectUntouchedTail(r.block);
        }
        EXPECT_EQ(std::memcmp(driver.log[0].word, c.written, 4), 0);
        EXPECT_EQ(driver.fetchCalls, 0);  // no recovery after a success
    }
}

TEST_F(FamilyOps, TuvikWordsTravelLowByteFirstAndReadBackHighByteFirst) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_TUVIK);
    ASSERT_EQ(WriteTargetWord(0x80, 0, 0x1234, id), 0);
    ASSERT_EQ(driver.log.size(), 1u);
    EXPECT_EQ(driver.log[0].code, KOBU_REQ_TUVIK_WRITE_WORD);
    // The address 0x80 is doubled to 0x100 for this family.
    EXPECT_EQ(driver.log[0].block.TargetAddr, 0x100u);
    EXPECT_EQ(driver.log[0].block.Page, 1u);
    EXPECT_EQ(driver.log[0].word[0], 0x34);
    EXPECT_EQ(driver.log[0].word[1], 0x12);

    // The bytes are set in the opposite order of the write above. Returning the written bytes 34
    // 12 unchanged would read back as 0x3412, so a driver for this family cannot simply echo them.
    driver.readBytes[0] = 0x12;
    driver.readBytes[1] = 0x34;
    uint32_t value = 0;
    // Calls the adapter through the table, without the attempts and recoveries that ReadTargetWord
    // adds around it.
    ASSERT_EQ(FamilyOpsTable[KOBU_FAMILY_TUVIK].ReadWord(0x80, 0, &value, id), 0);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(driver.log[1].code, KOBU_REQ_TUVIK_READ_WORD);
}

// The scripted results drive the attempt loop of both word functions. The length of the log gives
// the number of attempts, and since nothing is held, fetchCalls gives the number of recoveries.
TEST_F(FamilyOps, WordAccessesTakeThreeAttemptsWithARecoveryAfterEachFailure) {
    struct Case {
        std::deque<int32_t> results;
        bool read;
        int32_t expected;
        size_t requests;
        int recoveries;
    };
    // In the second row the positive results 5 and 9 count as failures too, and the caller gets -1
    // instead of the last code. In the fourth row the 0 is never reached: the third failure ends
    // the loop, and that failure is also followed by a recovery.
    const Case cases[] = {
        {{-1, -1, 0}, false, 0, 3, 2},
        {{-1, 5, 9}, false, -1, 3, 3},
        {{1, 0}, true, 0, 2, 1},
        {{-1, -1, -1, 0}, true, -1, 3, 3},
    };
    for (const Case &c : cases) {
        LoggingDriver driver;
        const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_ZORIN);
        driver.results = c.results;
        driver.readBytes[0] = 0x2A;
        // A marker that shows whether a failed read touched the caller's variable.
        uint32_t value = 0xDEAD;
        const int32_t rc = c.read ? ReadTargetWord(0x10, 0, &value, id) : WriteTargetWord(0x10, 0, 1, id);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(driver.log.size(), c.requests);
        EXPECT_EQ(driver.fetchCalls, c.recoveries);  // one empty fetch per recovery
        if (c.read) {
            EXPECT_EQ(value, c.expected == 0 ? 0x2Au : 0xDEADu);  // failed reads write nothing
        }
    }
}

TEST_F(FamilyOps, WordAccessesNeedARegisteredProcessor) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_MAVRA);
    uint32_t value = 0;
    // LookupInstance falls back to entry 0 for a ProcID above ProcessorCount, so such an ID must
    // be refused before any request is made, or another processor would get it. The value 0x10000
    // would turn into 0 if it were cut to 16 bits.
    EXPECT_EQ(WriteTargetWord(0, 0, 0, ProcessorCount + 1), -1);
    EXPECT_EQ(WriteTargetWord(0, 0, 0, 70000), -1);
    EXPECT_EQ(ReadTargetWord(0, 0, &value, 0x10000), -1);
    // Only the flag is cleared and the instance stays in the table, so the refusal below depends
    // on the flag alone.
    RegisteredFlags[id] = 0;
    EXPECT_EQ(WriteTargetWord(0, 0, 0, id), -1);
    EXPECT_EQ(ReadTargetWord(0, 0, &value, id), -1);
    EXPECT_TRUE(driver.log.empty());
}

TEST_F(FamilyOps, OperationsOfAnotherFamilyOrWithoutCallbackMakeNoRequest) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_KELVO);
    // The processor belongs to KELVO, so each operation taken from this table entry has to notice
    // the wrong family before it builds a request.
    const kobu::FamilyOps &zorin = FamilyOpsTable[KOBU_FAMILY_ZORIN];
    uint32_t value = 0;
    // A marker: a transfer that is refused before the request must leave the caller's variable as
    // it was.
    uint8_t more = 9;
    uint8_t bytes[4] = {1, 2, 3, 4};
    SendEntry entry = {bytes, 4, 0, 0, 0, 0, 0, id, 0};
    EXPECT_EQ(zorin.WriteWord(0, 0, 0, id), -1);
    EXPECT_EQ(zorin.ReadWord(0, 0, &value, id), -1);
    EXPECT_EQ(zorin.SetFlow(id, 1), -1);
    EXPECT_EQ(zorin.SendTransfer(&entry, id, &more), -1);
    EXPECT_EQ(zorin.RestartLink(id), -1);
    EXPECT_EQ(zorin.DriverCommand(id, 0, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(more, 9);
    EXPECT_TRUE(driver.log.empty());

    LoggingDriver silent;
    // Registered without a request callback but with both completion callbacks, so that recoveries
    // can still be counted.
    const uint32_t mute = RegisterProcessor(&silent, KOBU_FAMILY_ZORIN, 0, true, false);
    EXPECT_EQ(zorin.WriteWord(0, 0, 0, mute), -1);
    EXPECT_EQ(zorin.SetFlow(mute, 0), -1);
    EXPECT_EQ(zorin.RestartLink(mute), -1);
    // The three fetches expected below come from the three attempts of this call. The direct table
    // calls above fail without a recovery, as recovering is left to their callers.
    EXPECT_EQ(WriteTargetWord(0, 0, 0, mute), -1);
    EXPECT_EQ(silent.fetchCalls, 3);  // still recovered after each attempt
}

TEST_F(FamilyOps, AProcessorWithoutInstanceGetsNoRequest) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_PLOEN);
    // Unregistering removes the instance, while the ProcID itself has been handed out and stays
    // within ProcessorCount.
    ASSERT_NE(KOBU_Unregister(id), 0u);
    // Starts the error count from zero, so that the single error expected further down can only
    // come from RestartLink.
    RemoveErrors(kAllCategories);
    const kobu::FamilyOps &ploen = FamilyOpsTable[KOBU_FAMILY_PLOEN];
    uint8_t more = 9;
    // Without an instance a flow change counts as done and returns 0, unlike the other operations
    // here, which return -1.
    EXPECT_EQ(ploen.SetFlow(id, 1), 0);
    // The null entry shows that the instance is checked before the entry is read.
    EXPECT_EQ(ploen.SendTransfer(nullptr, id, &more), -1);
    EXPECT_EQ(ploen.DriverCommand(id, 0, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(CountErrors(kAllCategories), 0u);
    // The one operation here that also reports an error: the count goes from 0 to 1 with
    // InternalError.
    EXPECT_EQ(ploen.RestartLink(id), -1);
    EXPECT_EQ(CountErrors(kAllCategories), 1u);
    EXPECT_STREQ(TakeErrorMessage(kCategoryGeneral), ErrorMessage(InternalError));
    // Both recovery paths must simply return when there is no instance to take the callbacks from.
    ploen.Recover(id, 0);
    RecoverTarget(id, 0);
    EXPECT_TRUE(driver.log.empty());
    EXPECT_EQ(driver.fetchCalls, 0);
}

TEST_F(FamilyOps, FlowLinkAndCommandBlocks) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_MAVRA);
    const kobu::FamilyOps &mavra = FamilyOpsTable[KOBU_FAMILY_MAVRA];
    const char input[] = "in";
    char output[20] = {};
    // Results are used in call order, so the 3 answers the last SetFlow, which must turn it into
    // -1.
    driver.results = {0, 0, 0, 3};
    EXPECT_EQ(mavra.SetFlow(id, 1), 0);
    EXPECT_EQ(mavra.RestartLink(id), 0);
    EXPECT_EQ(mavra.DriverCommand(id, -2, input, 3, output, sizeof output), 0);
    EXPECT_EQ(mavra.SetFlow(id, 0), -1);
    ASSERT_EQ(driver.log.size(), 4u);

    EXPECT_EQ(driver.log[0].code, KOBU_REQ_SET_FLOW);
    // The new flow value travels in Status: 1 here, and 0 in the fourth request. No data buffer
    // goes with it.
    ExpectAllZeroBut(driver.log[0].block, 1, false);
    EXPECT_EQ(driver.log[1].code, KOBU_REQ_RESTART_LINK);
    ExpectAllZeroBut(driver.log[1].block, 0, false);
    EXPECT_EQ(driver.log[2].code, KOBU_REQ_COMMAND);
    ExpectAllZeroBut(driver.log[2].block, 0, true);
    const KOBU_CommandArgs &args = driver.log[2].args;
    EXPECT_EQ(args.command, 0xFFFFFFFEu);  // a number: zero-extended
    EXPECT_EQ(args.input, Word(input));
    EXPECT_EQ(args.inputLength, 3u);
    EXPECT_EQ(args.output, Word(output));
    EXPECT_EQ(args.outputLength, 20u);
    ExpectAllZeroBut(driver.log[3].block, 0, false);
}

TEST_F(FamilyOps, RecoverDrainsCompletionsOnlyWhenBothCallbacksExist) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_ZORIN);
    driver.heldCompletions = 2;
    // Two held completions take three fetches: 2, 1 and the 0 that ends the drain.
    RecoverTarget(id, 2);
    EXPECT_EQ(driver.fetchCalls, 3);
    EXPECT_EQ(driver.released, (std::vector<uintptr_t>{2, 1}));

    // One completion is left waiting so that an unwanted drain would show up as additional
    // fetches.
    driver.heldCompletions = 1;
    RecoverTarget(id, 3);  // no request stands behind selector 3
    FamilyOpsTable[KOBU_FAMILY_ZORIN].Recover(id, 7);
    EXPECT_EQ(driver.fetchCalls, 3);

    // The callbacks are taken away one at a time. With either of them gone nothing may be fetched,
    // because a fetched handle could not be released or there is nothing to fetch with.
    ProcInstance *inst = LookupInstance(id);
    inst->ReleaseCompletion = nullptr;
    RecoverTarget(id, 0);
    EXPECT_EQ(driver.fetchCalls, 3);
    inst->FetchCompletion = nullptr;
    inst->ReleaseCompletion = &ReleaseHandle;
    RecoverTarget(id, 1);
    EXPECT_EQ(driver.fetchCalls, 3);
    EXPECT_EQ(driver.released.size(), 2u);
}

// The processor asks for flow changes only while enabled with a ready link.
void MakeFlowReady(uint32_t id) {
    // Sets the two fields directly, so a test can make a processor qualify without KOBU_Enable or
    // a real link start.
    ProcInstance *inst = LookupInstance(id);
    inst->Enabled = 1;
    inst->LinkReady = 1;
}

TEST_F(FamilyOps, BroadcastFlowWithNoQualifyingProcessorAsksNobody) {
    LoggingDriver enabledOnly;
    LoggingDriver linkOnly;
    const uint32_t a = RegisterProcessor(&enabledOnly, KOBU_FAMILY_ZORIN);
    const uint32_t b = RegisterProcessor(&linkOnly, KOBU_FAMILY_KELVO);
    // Each processor meets just one of the two conditions, so a check that accepted either of them
    // would log a request here.
    LookupInstance(a)->Enabled = 1;
    LookupInstance(b)->LinkReady = 1;
    EXPECT_EQ(BroadcastFlow(0), 0);
    EXPECT_TRUE(enabledOnly.log.empty());
    EXPECT_TRUE(linkOnly.log.empty());
}

TEST_F(FamilyOps, BroadcastFlowReturnsTheResultOfTheLastProcessorAsked) {
    LoggingDriver first;
    LoggingDriver second;
    LoggingDriver unregistered;
    const uint32_t a = RegisterProcessor(&first, KOBU_FAMILY_ZORIN);
    const uint32_t b = RegisterProcessor(&second, KOBU_FAMILY_TUVIK);
    const uint32_t c = RegisterProcessor(&unregistered, KOBU_FAMILY_MAVRA);
    MakeFlowReady(a);
    MakeFlowReady(b);
    MakeFlowReady(c);
    // Cleared after the processor was made ready, so the registration flag is the only reason left
    // for skipping it.
    RegisteredFlags[c] = 0;

    // The failure of the first processor is hidden by the success of the second, which is asked
    // later and decides the result.
    first.results = {-1};
    EXPECT_EQ(BroadcastFlow(1), 0);
    ASSERT_EQ(first.log.size(), 1u);
    ASSERT_EQ(second.log.size(), 1u);
    EXPECT_TRUE(unregistered.log.empty());
    EXPECT_EQ(first.log[0].code, KOBU_REQ_SET_FLOW);
    EXPECT_EQ(first.log[0].block.Status, 1u);
    EXPECT_EQ(first.fetchCalls, 1);   // recovered after each request
    EXPECT_EQ(second.fetchCalls, 1);

    // Now the last one asked fails while the first succeeds, and the result changes to -1.
    second.results = {-1};
    EXPECT_EQ(BroadcastFlow(0), -1);
    EXPECT_EQ(second.log.back().block.Status, 0u);

    // A qualifying processor without callback counts as a failure and is not asked.
    LoggingDriver mute;
    // Registered last, so its failure decides the result of the broadcast. It is not recovered
    // either, in contrast to a processor that was really asked.
    const uint32_t d = RegisterProcessor(&mute, KOBU_FAMILY_PLOEN, 0, true, false);
    MakeFlowReady(d);
    EXPECT_EQ(BroadcastFlow(1), -1);
    EXPECT_EQ(mute.fetchCalls, 0);
    // One request from each of the three broadcasts: the processors before the one without
    // callback are still asked.
    EXPECT_EQ(second.log.size(), 3u);
}

struct TransferCase {
    uint32_t procType;
    uint32_t targetAddr;
    uint32_t auxValue;
    uint32_t page;
    uint32_t notifyFunc;
};

TEST_F(FamilyOps, TransferBlockOfEveryFamily) {
    // TUVIK doubles both addresses: 0x2000 becomes 0x4000 and 0x3001 becomes 0x6002. KELVO
    // exchanges the 16-bit halves of the notify function, so 0x00010002 becomes 0x00020001.
    const TransferCase cases[] = {
        {KOBU_FAMILY_ZORIN, 0x2000, 0x3004, 0, 0x00010002},
        {KOBU_FAMILY_KELVO, 0x2000, 0x3001, 1, 0x00020001},
        {KOBU_FAMILY_MAVRA, 0x2000, 0x3004, 0, 0x00010002},
        {KOBU_FAMILY_TUVIK, 0x4000, 0x6002, 1, 0x00010002},
        {KOBU_FAMILY_PLOEN, 0x2000, 0x3002, 1, 0x00010002},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.procType);
        LoggingDriver driver;
        const uint32_t id = RegisterProcessor(&driver, c.procType);
        const ProcInstance *inst = LookupInstance(id);
        uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The seventh field lies one access unit past 0x3000, counted in the family's own address
        // units: 4 further for ZORIN, 1 for KELVO, 2 for PLOEN. The array has 8 bytes for a length
        // of 5 because the driver logs whole 4-byte units.
        SendEntry entry = {bytes, 5, 0x2000, 0x00010002, 0x3000, 1, 0x3000 + inst->AccessSize / inst->AddrUnit, id, 0};
        uint8_t more = 0;
        ASSERT_EQ(FamilyOpsTable[c.procType].SendTransfer(&entry, id, &more), 0);
        EXPECT_EQ(more, 1);
        ASSERT_EQ(driver.log.size(), 1u);
        const DriverRequest &block = driver.log[0].block;
        EXPECT_EQ(driver.log[0].code, KOBU_REQ_TRANSFER);
        EXPECT_EQ(block.TargetAddr, c.targetAddr);
        EXPECT_EQ(block.AuxValue, c.auxValue);
        EXPECT_EQ(block.BitLength, 40u);
        EXPECT_EQ(block.Page, c.page);
        EXPECT_EQ(block.Status, 0u);
        EXPECT_EQ(block.PartialFlag, 1u);
        EXPECT_EQ(block.NotifyFunc, c.notifyFunc);
        // The driver gets the caller's own buffer, not a copy, so the data must stay valid during
        // the request.
        EXPECT_EQ(block.DataPtr, bytes);
        // The parameter is passed through unchanged, even for the family that doubles its
        // addresses.
        EXPECT_EQ(block.NotifyParam, 0x3000u);
        ExpectUntouchedTail(block);
        EXPECT_EQ(driver.fetchCalls, 0);
    }
}

TEST_F(FamilyOps, TransferStatusBitsDecideResultAndMore) {
    struct Case {
        int32_t rc;
        uint32_t status;
        int32_t result;
        uint8_t more;
        int recoveries;
    };
    // Result and recovery are decided separately: the accepted bit turns a failure into result 0,
    // but the non-zero rc still causes a recovery. The no-more bit sets more to 0 whether the
    // request succeeded or not.
    const Case cases[] = {
        {0, 0, 0, 1, 0},
        {-1, 0, -1, 1, 1},
        {-1, KOBU_STATUS_ACCEPTED, 0, 1, 1},  // accepted despite failure, still recovered
        {0, KOBU_STATUS_NO_MORE, 0, 0, 0},
        {4, KOBU_STATUS_NO_MORE, -1, 0, 1},
        {-1, KOBU_STATUS_ACCEPTED | KOBU_STATUS_NO_MORE, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rc " << c.rc << " status " << c.status);
        LoggingDriver driver;
        const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_ZORIN);
        driver.results = {c.rc};
        driver.transferStatus = c.status;
        uint8_t bytes[4] = {1, 2, 3, 4};
        SendEntry entry = {bytes, 4, 0x100, 0, 0x200, 0, 0x204, id, 0};
        // Neither 0 nor 1, so every row proves that the variable was written.
        uint8_t more = 7;
        EXPECT_EQ(FamilyOpsTable[KOBU_FAMILY_ZORIN].SendTransfer(&entry, id, &more), c.result);
        EXPECT_EQ(more, c.more);
        EXPECT_EQ(driver.fetchCalls, c.recoveries);
    }
}

TEST_F(FamilyOps, TransferDataIsConvertedOnceInWholeUnits) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_ZORIN, 1);  // Endian 1, DataEndian 0
    const kobu::FamilyOps &zorin = FamilyOpsTable[KOBU_FAMILY_ZORIN];
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    SendEntry entry = {bytes, 6, 0x100, 0, 0x200, 0, 0x204, id, 0};
    uint8_t more = 0;
    driver.results = {-1, 0};
    // The first attempt converts the bytes in place and sets entry.converted, even though the
    // request fails. Without that mark the retry would swap 4 3 2 1 back to 1 2 3 4.
    EXPECT_EQ(zorin.SendTransfer(&entry, id, &more), -1);
    EXPECT_EQ(zorin.SendTransfer(&entry, id, &more), 0);  // the retry
    // Whole units are reversed; the partial tail keeps its bytes inside the transfer.
    const std::vector<uint8_t> swapped = {4, 3, 2, 1, 5, 6, 0, 0};
    ASSERT_EQ(driver.log.size(), 2u);
    EXPECT_EQ(driver.log[0].transfer, swapped);
    EXPECT_EQ(driver.log[1].transfer, swapped);
    EXPECT_EQ(entry.converted, 1);

    // Data already in the target's order travels unchanged.
    LoggingDriver plain;
    const uint32_t tuvik = RegisterProcessor(&plain, KOBU_FAMILY_TUVIK);  // Endian = DataEndian = 1
    uint8_t same[4] = {1, 2, 3, 4};
    SendEntry unchanged = {same, 4, 0x100, 0, 0x200, 0, 0x201, tuvik, 0};
    EXPECT_EQ(FamilyOpsTable[KOBU_FAMILY_TUVIK].SendTransfer(&unchanged, tuvik, &more), 0);
    EXPECT_EQ(plain.log[0].transfer[0], 1);
    EXPECT_EQ(plain.log[0].transfer[3], 4);
    EXPECT_EQ(unchanged.converted, 0);
}

TEST_F(FamilyOps, KelvoTransferSwapsTwoByteUnits) {
    LoggingDriver driver;
    const uint32_t id = RegisterProcessor(&driver, KOBU_FAMILY_KELVO);  // Endian forced 1, DataEndian 0
    // The pair 1 2 becomes 2 1, and the single third byte has no partner and stays. The zero after
    // it is only there because the log rounds 3 bytes up to 4.
    uint8_t bytes[8] = {1, 2, 3, 0, 0, 0, 0, 0};
    SendEntry entry = {bytes, 3, 0x100, 0, 0x200, 0, 0x201, id, 0};
    uint8_t more = 0;
    EXPECT_EQ(FamilyOpsTable[KOBU_FAMILY_KELVO].SendTransfer(&entry, id, &more), 0);
    EXPECT_EQ(driver.log[0].transfer, (std::vector<uint8_t>{2, 1, 3, 0}));
}

TEST_F(FamilyOps, BroadcastFlowTracesEveryProcessorAskedOnceWithItsResult) {
    LoggingDriver first;
    LoggingDriver second;
    const uint32_t a = RegisterProcessor(&first, KOBU_FAMILY_ZORIN);
    const uint32_t b = RegisterProcessor(&second, KOBU_FAMILY_KELVO);
    // The argument is the complement of the flow-control bit, and the flow-control records are
    // what the capture is then expected to hold.
    StartTraceCapture(~KOBU_TRACE_TRG_FLOWCONTROL);
    EXPECT_EQ(BroadcastFlow(0), 0);  // nobody qualifies yet: no record
    EXPECT_EQ(gTraceText, "");
    MakeFlowReady(a);
    MakeFlowReady(b);
    // The scripted -1 appears in the second record as 0xffffffff, the same 32 bits printed as
    // hexadecimal. The first record shows 0x0, so each processor is traced with its own result.
    second.results = {-1};
    EXPECT_EQ(BroadcastFlow(0), -1);
    EXPECT_EQ(gTraceText, kTracePrefix + ("TRG_FLOWCONTROL: ProcID: " + std::to_string(a) +
                                          ", newflow: 0, Returned:0x0 \n") +
                              kTracePrefix + "TRG_FLOWCONTROL: ProcID: " + std::to_string(b) +
                              ", newflow: 0, Returned:0xffffffff \n");
    StopTraceCapture();
}

}  // namespace
