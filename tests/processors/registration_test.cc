// Registration as a driver performs it: through slot 0 of the HpidRecord that
// KOBU_Init handed out, with every record form.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "control/errors.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "processors/registration.h"
#include "channels/host_store.h"
#include "recording/record_file.h"

#include "trace_capture.h"
#include "support/handles.h"

using namespace kobu;

namespace {

using test_support::GiveBackHandles;
using test_support::KeepHandle;

// Each test gets its processors from NewProcessor, which passes every handle to KeepHandle, and
// TearDown gives them back. gtest runs TearDown even when a failed ASSERT leaves a test early.
// Tests that expect their first ProcID to be 1 depend on this, because nothing of the test before
// may still be registered.
class Registration : public testing::Test {
  protected:
    void TearDown() override { GiveBackHandles(); }
};

// The tests compare the addresses of these three stubs with the callbacks an instance holds, so
// separate functions make a mix-up of the callback words visible.
int32_t DriverRequestEntry(int32_t, DriverRequest *, void *) { return 0; }
uintptr_t DriverFetch(int32_t, int32_t, void *) { return 0; }
int32_t DriverRelease(uintptr_t, void *) { return 0; }

int gContext;  // its address is the DriverContext

// EXPECT is used because gtest does not allow ASSERT in a function that returns a value. A failed
// KOBU_Init is thus reported, but the caller still goes on with whatever hpid holds.
HpidRecord *NewProcessor() {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    KeepHandle(hpid);
    return hpid;
}

uint32_t IdOf(const HpidRecord *hpid) { return static_cast<uint32_t>(hpid->ProcID); }

uintptr_t Word(const void *p) { return reinterpret_cast<uintptr_t>(p); }
// The step through uint32_t keeps the upper half of a 64-bit word clear: -1 becomes
// 0x00000000FFFFFFFF. A direct cast would extend the sign into all 64 bits.
uintptr_t Number(int32_t v) { return static_cast<uint32_t>(v); }

// A version 1 or 2 record.
struct CpuIdRecord {
    // Word 0 is the version, 1 the request callback, 2 the context, 3 the CpuId, 4 the byte-order
    // flag, 5 and 6 the fetch and release callbacks, and 7 the driver word that the version 2
    // tests set.
    uintptr_t word[8];
};
CpuIdRecord MakeCpuIdRecord(uintptr_t version, uint32_t cpuId, uint32_t endianFlag, uintptr_t dvrWord = 0) {
    return {{version, Word(reinterpret_cast<const void *>(&DriverRequestEntry)), Word(&gContext), cpuId, endianFlag,
             Word(reinterpret_cast<const void *>(&DriverFetch)), Word(reinterpret_cast<const void *>(&DriverRelease)),
             dvrWord}};
}

struct Version3Record {
    // Words 0 to 2, 5 and 6 are laid out as in CpuIdRecord. Word 3 is the ProcType, 4 the Endian
    // value and 7 the DvrType, all as plain numbers, and words 8 and 9 point to the board and CPU
    // names.
    uintptr_t word[10];
};
// The names go in as bare pointers, so the caller's text must stay alive until Register has
// returned. A null pointer means that no name is given.
Version3Record MakeVersion3(int32_t procType, int32_t endian, int32_t dvrType, const char *board = nullptr,
                            const char *cpu = nullptr) {
    return {{3, Word(reinterpret_cast<const void *>(&DriverRequestEntry)), Word(&gContext), Number(procType),
             Number(endian), Word(reinterpret_cast<const void *>(&DriverFetch)),
             Word(reinterpret_cast<const void *>(&DriverRelease)), Number(dvrType), Word(board), Word(cpu)}};
}

// top fills bits 31..22, mid bits 21..10 and low bits 9..0, so CpuId(0x140, 84, 1) is 0x50015001.
// The parts are not masked: a mid above 4095 would spill into top.
uint32_t CpuId(uint32_t top, uint32_t mid, uint32_t low) { return (top << 22) | (mid << 10) | low; }

// The one queued error is code 19 of category 1.
void ExpectOnlyRegistrationFailed() {
    // The count covers all categories, so a caller must clear errors left by earlier steps before
    // the call under test. The ASSERT below ends just this helper, and the calling test runs on.
    EXPECT_EQ(CountErrors(kAllCategories), 1u);
    const char *text = TakeErrorMessage(kCategoryGeneral);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, ErrorMessage(RegistrationFailed));
}

TEST_F(Registration, CpuIdDecodesFamilyDriverTypeAndByteOrder) {
    struct Case {
        uint32_t cpuId;
        uint32_t endianFlag;
        uint32_t procType;
        uint32_t dvrType;
        uint32_t endian;
    };
    // The Ploen and Mavra rows show Endian as the inverse of the flag, while the Zorin rows show
    // it equal to the flag, also for CPU IDs that are not recognised. The Kelvo and Tuvik rows
    // can't tell the two apart, since the family table in the next test turns Endian 0 into 1 for
    // both.
    const Case cases[] = {
        {CpuId(0x140, 40, 0), 1, KOBU_FAMILY_PLOEN, 0, 0},
        {CpuId(0x140, 84, 0), 0, KOBU_FAMILY_KELVO, 0, 1},
        {CpuId(0x140, 84, 1), 0, KOBU_FAMILY_KELVO, 2, 1},  // bits 2..0 == 1: simulator
        {CpuId(0x140, 85, 0), 0, KOBU_FAMILY_TUVIK, 0, 1},
        {CpuId(0x140, 98, 0), 1, KOBU_FAMILY_ZORIN, 0, 1},
        {CpuId(0x140, 103, 0), 0, KOBU_FAMILY_ZORIN, 0, 0},
        {CpuId(0x1D6, 7, 0), 0, KOBU_FAMILY_MAVRA, 0, 1},
        {CpuId(0x1D6, 4000, 5), 1, KOBU_FAMILY_MAVRA, 0, 0},  // bits 2..0 == 5: not a simulator
        {CpuId(0x140, 41, 0), 1, KOBU_FAMILY_ZORIN, 0, 1},   // unknown mid: new instance stays Zorin
        {CpuId(0x141, 84, 1), 0, KOBU_FAMILY_ZORIN, 2, 0},   // unknown top
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "CpuId 0x" << c.cpuId);
        HpidRecord *hpid = NewProcessor();
        CpuIdRecord record = MakeCpuIdRecord(1, c.cpuId, c.endianFlag);
        ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->rrsVer, 1u);
        EXPECT_EQ(inst->ProcType, c.procType);
        EXPECT_EQ(inst->DvrType, c.dvrType);
        EXPECT_EQ(inst->Endian, c.endian);
        EXPECT_EQ(inst->RequestCallback, &DriverRequestEntry);
        EXPECT_EQ(inst->DriverContext, &gContext);
        EXPECT_EQ(inst->FetchCompletion, &DriverFetch);
        EXPECT_EQ(inst->ReleaseCompletion, &DriverRelease);
        EXPECT_EQ(inst->RegistrationDone, 1u);
        EXPECT_EQ(RegisteredFlags[IdOf(hpid)], 1u);
        EXPECT_EQ(LookupInstance(IdOf(hpid)), inst);
        EXPECT_NE(inst->SendQueue, nullptr);
    }
}

TEST_F(Registration, FamilyParametersBeforeAndAfterTheWendraOverride) {
    // PlainHeader, WordSize, DataEndian, AccessSize, P17, P18, AddrUnit, P20,
    // ReadReqSize, AddrWidth, NotifyWidth, HeaderPad, CountWidth, SizeWidth.
    struct Case {
        int32_t procType;
        int32_t endian;
        uint32_t finalEndian;
        // The order must match the actual array in the loop below, because the two are compared by
        // index.
        uint32_t params[14];
    };
    // Rows 1 and 3 ask for Endian 0 and expect 1, so these two families end up big-endian against
    // the record. Just families 3 and 4 let DataEndian follow Endian, and family 4 appears with
    // both byte orders to show that it follows in either direction.
    const Case cases[] = {
        {0, 1, 1, {0, 4, 0, 4, 4, 4, 1, 1, 16, 4, 4, 0, 4, 4}},
        {1, 0, 1, {0, 2, 0, 2, 2, 4, 2, 2, 12, 2, 4, 0, 2, 2}},
        {2, 1, 1, {0, 4, 0, 4, 4, 4, 1, 1, 16, 4, 4, 0, 4, 4}},
        {3, 0, 1, {0, 4, 1, 2, 4, 4, 2, 1, 16, 4, 4, 0, 2, 4}},  // forced big, data follows
        {4, 1, 1, {0, 4, 1, 4, 4, 4, 2, 1, 16, 4, 4, 0, 2, 4}},  // data follows Endian
        {4, 0, 0, {0, 4, 0, 4, 4, 4, 2, 1, 16, 4, 4, 0, 2, 4}},
    };
    // Three driver types times six rows give 18 registrations, each on a new processor, so no
    // parameter can be left over from an earlier row.
    for (int32_t dvrType : {0, 1, 2}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "ProcType " << c.procType << " Endian " << c.endian << " DvrType "
                                            << dvrType);
            HpidRecord *hpid = NewProcessor();
            Version3Record record = MakeVersion3(c.procType, c.endian, dvrType);
            ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
            ASSERT_NE(inst, nullptr);
            uint32_t expected[14];
            std::memcpy(expected, c.params, sizeof expected);
            // The override must come after the family parameters. Row {3, 0} shows it: the family
            // sets DataEndian to 1, Wendra puts it back to 0, and Endian itself stays 1.
            if (dvrType == KOBU_DRIVER_WENDRA) {
                expected[0] = 1;   // PlainHeader
                expected[2] = 0;   // DataEndian
                expected[11] = 2;  // HeaderPad
            }
            const uint32_t actual[14] = {inst->PlainHeader,   inst->WordSize,      inst->DataEndian, inst->AccessSize,
                                         inst->FamilyParam17, inst->FamilyParam18, inst->AddrUnit,   inst->FamilyParam20,
                                         inst->ReadReqSize,   inst->AddrWidth,     inst->NotifyWidth, inst->HeaderPad,
                                         inst->CountWidth,    inst->SizeWidth};
            for (int i = 0; i < 14; ++i) {
                // Index 0 is reported as word 13, so a wrong DataEndian, index 2, shows up as
                // parameter word 15.
                EXPECT_EQ(actual[i], expected[i]) << "parameter word " << 13 + i;
            }
            EXPECT_EQ(inst->Endian, c.finalEndian);
            EXPECT_EQ(inst->ProcType, static_cast<uint32_t>(c.procType));
            EXPECT_EQ(inst->DvrType, static_cast<uint32_t>(dvrType));
            EXPECT_EQ(inst->rrsVer, 3u);
        }
    }
}

TEST_F(Registration, Version2WordSevenSelectsWendraUnlessTheCpuIdNamesASimulator) {
    HpidRecord *wendra = NewProcessor();
    // Word 7 holds 7 and DvrType becomes 1, so the word works as a switch and is not copied as a
    // driver type number.
    CpuIdRecord record = MakeCpuIdRecord(2, CpuId(0x140, 98, 0), 1, 7);
    ProcInstance *inst = wendra->Register(record.word, IdOf(wendra));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->rrsVer, 2u);
    EXPECT_EQ(inst->DvrType, 1u);
    EXPECT_EQ(inst->Endian, 1u);
    EXPECT_EQ(inst->PlainHeader, 1u);
    EXPECT_EQ(inst->HeaderPad, 2u);
    EXPECT_EQ(inst->DataEndian, 0u);

    HpidRecord *nimbo = NewProcessor();
    // The low part is now 1, which marks a simulator. That wins over word 7, so DvrType is 2 and
    // the header fields keep their family values.
    record = MakeCpuIdRecord(2, CpuId(0x140, 98, 1), 1, 7);
    inst = nimbo->Register(record.word, IdOf(nimbo));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->DvrType, 2u);
    EXPECT_EQ(inst->PlainHeader, 0u);
    EXPECT_EQ(inst->HeaderPad, 0u);

    // Only the low 32 bits of word 7 count.
    HpidRecord *jelko = NewProcessor();
    // Bit 32 alone leaves the low half zero, so Wendra is not selected. The shift needs a 64-bit
    // uintptr_t.
    record = MakeCpuIdRecord(2, CpuId(0x140, 98, 0), 1, static_cast<uintptr_t>(1) << 32);
    inst = jelko->Register(record.word, IdOf(jelko));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->DvrType, 0u);
}

TEST_F(Registration, Version3CopiesNamesAndKeepsOldOnesWhenNoneAreGiven) {
    HpidRecord *hpid = NewProcessor();
    char board[] = "board-7";
    Version3Record record = MakeVersion3(2, 0, 0, board, "cpu-a");
    ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
    ASSERT_NE(inst, nullptr);
    ASSERT_NE(inst->BoardName, nullptr);
    EXPECT_NE(inst->BoardName, board);  // a copy, not the driver's text
    // Changing the driver's buffer after the call proves that the instance does not read it any
    // more.
    board[0] = 'X';
    EXPECT_STREQ(inst->BoardName, "board-7");
    EXPECT_STREQ(inst->CpuName, "cpu-a");

    record = MakeVersion3(2, 0, 0, nullptr, "cpu-b");
    // A second registration of the same ProcID reuses the instance, so inst stays valid for the
    // checks that follow.
    ASSERT_EQ(hpid->Register(record.word, IdOf(hpid)), inst);
    EXPECT_STREQ(inst->BoardName, "board-7");
    EXPECT_STREQ(inst->CpuName, "cpu-b");

    // Versions 1 and 2 leave the names alone.
    CpuIdRecord v1 = MakeCpuIdRecord(1, CpuId(0x140, 84, 0), 0);
    ASSERT_EQ(hpid->Register(v1.word, IdOf(hpid)), inst);
    EXPECT_STREQ(inst->BoardName, "board-7");
    EXPECT_STREQ(inst->CpuName, "cpu-b");
}

// Fails only the allocations of one size, so that the error store and the
// other records of a registration still get their memory.
size_t gFailingSize;
// The match is on the exact byte count, so a test must pick a size that no other allocation of the
// same call shares.
void *FailingAllocate(size_t n) { return n == gFailingSize ? nullptr : kDefaultPlatform.allocate(n); }

TEST_F(Registration, AFailedNameCopyLeavesTheNameAbsentAndStillSucceeds) {
    HpidRecord *hpid = NewProcessor();
    Version3Record record = MakeVersion3(0, 0, 0, "old-board", "old-cpu");
    ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
    ASSERT_NE(inst, nullptr);

    // sizeof a literal counts the terminating zero, giving 10 bytes, the size that the copy of
    // this name asks for.
    gFailingSize = sizeof "new-board";
    gPlatform.allocate = FailingAllocate;
    record = MakeVersion3(0, 0, 0, "new-board", nullptr);
    ProcInstance *again = hpid->Register(record.word, IdOf(hpid));
    // The allocator goes back before the first ASSERT. If a check returned early with
    // FailingAllocate in place, later tests would lose their allocations of this size too.
    gPlatform.allocate = kDefaultPlatform.allocate;
    ASSERT_EQ(again, inst);
    // The old name is not kept as a fallback: a name that was given but could not be copied ends
    // as null. CpuName was not given at all, so it keeps its old text.
    EXPECT_EQ(inst->BoardName, nullptr);
    EXPECT_STREQ(inst->CpuName, "old-cpu");
    EXPECT_EQ(RegisteredFlags[IdOf(hpid)], 1u);
}

TEST_F(Registration, LegacyFormTakesCallbackAndContextAndKeepsByteOrderAndNames) {
    HpidRecord *fresh = NewProcessor();
    // This form has no version word. The callback address stands where the other forms have 1, 2
    // or 3, and rrsVer reads 0 afterwards.
    const uintptr_t legacy[2] = {Word(reinterpret_cast<const void *>(&DriverRequestEntry)), Word(&gContext)};
    ProcInstance *inst = fresh->Register(legacy, IdOf(fresh));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->rrsVer, 0u);
    EXPECT_EQ(inst->ProcType, 0u);
    EXPECT_EQ(inst->Endian, 0u);
    EXPECT_EQ(inst->RequestCallback, &DriverRequestEntry);
    EXPECT_EQ(inst->DriverContext, &gContext);
    EXPECT_EQ(inst->FetchCompletion, nullptr);
    EXPECT_EQ(inst->ReleaseCompletion, nullptr);
    EXPECT_EQ(inst->WordSize, 4u);

    // Over a big-endian Mavra registration: family back to Zorin, the rest kept.
    HpidRecord *again = NewProcessor();
    Version3Record record = MakeVersion3(2, 1, 0, "b", "c");
    ProcInstance *mavra = again->Register(record.word, IdOf(again));
    ASSERT_NE(mavra, nullptr);
    // The two words can't express a byte order or names, so those survive from the version 3 call.
    // The family and the completion callbacks are reset instead.
    ASSERT_EQ(again->Register(legacy, IdOf(again)), mavra);
    EXPECT_EQ(mavra->ProcType, 0u);
    EXPECT_EQ(mavra->Endian, 1u);
    EXPECT_STREQ(mavra->BoardName, "b");
    EXPECT_EQ(mavra->FetchCompletion, nullptr);
}

TEST_F(Registration, Version3OutOfRangeFailsAndReleasesTheInstance) {
    struct Case {
        int32_t procType;
        int32_t endian;
        int32_t dvrType;
    };
    // The values lie just outside the accepted ranges, which are 0..4 for ProcType, 0..1 for
    // Endian and 0..2 for DvrType. Each case breaks one field and leaves the other two at 0, so it
    // can fail for one reason only.
    const Case cases[] = {{0, 0, 3}, {0, -1, 0}, {0, 2, 0}, {5, 0, 0}, {-1, 0, 0}, {0, 0, -1}};
    HpidRecord *hpid = NewProcessor();
    // The rest of the test uses ProcID 1 and table entry 1 as literals, so it stops here if
    // another number was handed out.
    ASSERT_EQ(IdOf(hpid), 1u);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.procType << "/" << c.endian << "/" << c.dvrType);
        // A good registration comes first in each round, because the refused one must have a live
        // instance to release. Entry 0 of the table points to that instance as well as entry 1,
        // and both must be cleared.
        Version3Record good = MakeVersion3(1, 0, 0, "board", "cpu");
        ProcInstance *inst = hpid->Register(good.word, 1);
        ASSERT_NE(inst, nullptr);
        ASSERT_EQ(ProcessorTable[0], inst);
        ASSERT_EQ(ProcessorTable[1], inst);
        RemoveErrors(kAllCategories);

        Version3Record bad = MakeVersion3(c.procType, c.endian, c.dvrType);
        // A refused registration is not a no-op: the instance that worked before the call is gone
        // afterwards.
        EXPECT_EQ(hpid->Register(bad.word, 1), nullptr);
        ExpectOnlyRegistrationFailed();
        EXPECT_EQ(ProcessorTable[0], nullptr);
        EXPECT_EQ(ProcessorTable[1], nullptr);
        EXPECT_FALSE(IsLiveProcessor(1));
    }
}

TEST_F(Registration, Version3ChecksOnlyTheLow32BitsOfNumberWords) {
    HpidRecord *hpid = NewProcessor();
    Version3Record record = MakeVersion3(4, 1, 2);
    // Word 3 becomes 0xFF00000004. Its low half is still 4, so the range check passes and ProcType
    // is 4.
    record.word[KOBU_RRS_CPUID] |= static_cast<uintptr_t>(0xFFu) << 32;
    record.word[KOBU_RRS_ENDIAN] |= static_cast<uintptr_t>(0x1u) << 40;
    ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->ProcType, 4u);
    EXPECT_EQ(inst->Endian, 1u);
    EXPECT_EQ(inst->DvrType, 2u);
}

TEST_F(Registration, RefusesAMissingRecordAndProcIdsOutsideTheHandedOutRange) {
    HpidRecord *hpid = NewProcessor();
    Version3Record record = MakeVersion3(0, 0, 0);
    // ProcIDs start at 1, so 0 is below the range and ProcessorCount + 1 is the first number above
    // it. 70000 does not even fit in 16 bits.
    const uint32_t refused[] = {0, ProcessorCount + 1, 70000};
    for (uint32_t id : refused) {
        SCOPED_TRACE(id);
        RemoveErrors(kAllCategories);
        EXPECT_EQ(hpid->Register(record.word, id), nullptr);
        ExpectOnlyRegistrationFailed();
    }
    RemoveErrors(kAllCategories);
    EXPECT_EQ(hpid->Register(nullptr, IdOf(hpid)), nullptr);
    ExpectOnlyRegistrationFailed();
    // None of the refused calls may leave an instance behind, not even the one with a valid ProcID
    // and a null record.
    EXPECT_FALSE(AnyInstanceLeft());
}

TEST_F(Registration, NoMemoryForTheInstanceFailsWithCode19) {
    HpidRecord *hpid = NewProcessor();
    Version3Record record = MakeVersion3(0, 0, 0);
    RemoveErrors(kAllCategories);
    // Just the instance allocation fails. The error store can still get memory, which the check
    // for the queued error needs.
    gFailingSize = sizeof(ProcInstance);
    gPlatform.allocate = FailingAllocate;
    ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
    gPlatform.allocate = kDefaultPlatform.allocate;
    EXPECT_EQ(inst, nullptr);
    ExpectOnlyRegistrationFailed();
    EXPECT_EQ(LookupInstance(IdOf(hpid)), nullptr);
}

TEST_F(Registration, RegisteringAgainKeepsFamilyOnUnknownCpuIdAndResetsTheRunningState) {
    HpidRecord *hpid = NewProcessor();
    CpuIdRecord kelvo = MakeCpuIdRecord(1, CpuId(0x140, 84, 0), 0);
    ProcInstance *inst = hpid->Register(kelvo.word, IdOf(hpid));
    ASSERT_NE(inst, nullptr);
    // These values are set by hand to tell two groups apart: RunState and LinkReady must return to
    // 0, while PollMode and MsgPtrAddr must outlive a new registration.
    inst->RunState = 2;
    inst->LinkReady = 1;
    inst->PollMode = 1;
    inst->MsgPtrAddr = 0x400;

    CpuIdRecord unknown = MakeCpuIdRecord(1, CpuId(0x3FF, 1, 0), 1);
    ASSERT_EQ(hpid->Register(unknown.word, IdOf(hpid)), inst);
    // On a new instance an unknown CPU ID gives Zorin, but here the family registered before stays
    // in force.
    EXPECT_EQ(inst->ProcType, static_cast<uint32_t>(KOBU_FAMILY_KELVO));
    EXPECT_EQ(inst->Endian, 1u);
    // AddrUnit 2 and ReadReqSize 12 are the Kelvo values, so the family parameters also match the
    // kept family.
    EXPECT_EQ(inst->AddrUnit, 2u);
    EXPECT_EQ(inst->ReadReqSize, 12u);
    EXPECT_EQ(inst->RunState, 0u);
    EXPECT_EQ(inst->LinkReady, 0u);
    EXPECT_EQ(inst->PollMode, 1u);
    EXPECT_EQ(inst->MsgPtrAddr, 0x400u);
    EXPECT_NE(inst->SendQueue, nullptr);
}

TEST_F(Registration, RegisteringAnEnabledProcessorAgainLowersEnabledCount) {
    HpidRecord *first = NewProcessor();
    HpidRecord *second = NewProcessor();
    Version3Record record = MakeVersion3(0, 0, 0);
    ProcInstance *a = first->Register(record.word, IdOf(first));
    ProcInstance *b = second->Register(record.word, IdOf(second));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // No KOBU_Enable runs here, so the flags and EnabledCount are set together by hand. They have
    // to agree, because registration lowers the count for an instance whose flag is set.
    a->Enabled = 1;
    b->Enabled = 1;
    EnabledCount = 2;

    ASSERT_EQ(first->Register(record.word, IdOf(first)), a);
    EXPECT_EQ(a->Enabled, 0u);
    EXPECT_EQ(EnabledCount, 1u);

    // DvrType 9 is out of range, so this call fails. It still releases the enabled instance b,
    // which takes EnabledCount from 1 to 0.
    Version3Record bad = MakeVersion3(0, 0, 9);
    EXPECT_EQ(second->Register(bad.word, IdOf(second)), nullptr);
    EXPECT_EQ(EnabledCount, 0u);
}

TEST_F(Registration, UnregisteringTheLastEnabledProcessorGivesTheDataPlaceBack) {
    char dir[] = "/tmp/kobu-registration-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so dir must be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/record.kob";
    for (uint32_t memoryMode : {1u, 0u}) {
        SCOPED_TRACE(memoryMode ? "memory mode" : "file mode");
        HpidRecord *first = NewProcessor();
        HpidRecord *second = NewProcessor();
        ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, memoryMode), 0);
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 2), 0);
        Version3Record record = MakeVersion3(0, 0, 0);
        ASSERT_NE(first->Register(record.word, IdOf(first)), nullptr);
        ASSERT_NE(second->Register(record.word, IdOf(second)), nullptr);
        ASSERT_EQ(KOBU_Enable(first), 0);
        ASSERT_EQ(KOBU_Enable(second), 0);
        // Memory mode keeps the data in the host store and file mode in the record file, so what
        // counts as ready depends on the round.
        auto placeIsReady = [&] { return memoryMode ? StoreExists() : IsRecordFileOpen(); };
        ASSERT_TRUE(placeIsReady());
        EXPECT_NE(KOBU_Unregister(IdOf(first)), 0u);
        EXPECT_EQ(EnabledCount, 1u);
        // The second processor is still enabled, so the place must outlive the first one. It goes
        // when EnabledCount reaches 0.
        EXPECT_TRUE(placeIsReady());
        EXPECT_NE(KOBU_Unregister(IdOf(second)), 0u);
        EXPECT_EQ(EnabledCount, 0u);
        EXPECT_FALSE(StoreExists());
        EXPECT_FALSE(IsRecordFileOpen());
    }
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(Registration, UnregisterReleasesTheInstanceAndClearsTheTableEntries) {
    HpidRecord *hpid = NewProcessor();
    ASSERT_EQ(IdOf(hpid), 1u);
    // A return value of 0 means that nothing was released. A ProcID that was handed out but never
    // registered counts the same as one outside the range.
    EXPECT_EQ(hpid->Unregister(1), 0u);  // handed out, never registered
    EXPECT_EQ(KOBU_Unregister(0), 0u);
    EXPECT_EQ(KOBU_Unregister(ProcessorCount + 1), 0u);

    Version3Record record = MakeVersion3(3, 0, 0, "board", "cpu");
    ProcInstance *inst = hpid->Register(record.word, 1);
    ASSERT_NE(inst, nullptr);
    inst->Enabled = 1;
    EnabledCount = 1;
    // The result is the address of the instance just released. It is good for comparing, but must
    // not be used as a pointer.
    EXPECT_EQ(hpid->Unregister(1), reinterpret_cast<uintptr_t>(inst));
    EXPECT_EQ(ProcessorTable[0], nullptr);
    EXPECT_EQ(ProcessorTable[1], nullptr);
    EXPECT_EQ(RegisteredFlags[1], 0u);
    EXPECT_EQ(EnabledCount, 0u);
    EXPECT_EQ(hpid->Unregister(1), 0u);

    // The ProcID may register again and gets a working instance.
    ProcInstance *again = hpid->Register(record.word, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(RegisteredFlags[1], 1u);
    EXPECT_STREQ(again->CpuName, "cpu");
}

TEST_F(Registration, NamesOfFamiliesDriverTypesAndByteOrders) {
    // The position in the array is the family number. Index 5 is the first number past the
    // families, so both ends of the range are covered.
    const char *families[] = {"Zorin", "Kelvo", "Mavra", "Tuvik", "Ploen", "Unknown"};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(FamilyName(i), families[i]);
    }
    EXPECT_STREQ(FamilyName(0xFFFFFFFFu), "Unknown");
    const char *drivers[] = {"Jelko", "Wendra", "Nimbo", "Unknown"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(DriverTypeName(i), drivers[i]);
    }
    EXPECT_STREQ(EndianName(0), "Little");
    EXPECT_STREQ(EndianName(1), "Big");
    EXPECT_STREQ(EndianName(2), "Unknown");
}

TEST_F(Registration, OnlyASuccessfulRegistrationWritesItsTraceRecord) {
    HpidRecord *hpid = NewProcessor();
    // A set bit in the mask turns a kind of record off, so the complement leaves just the
    // registration records on.
    StartTraceCapture(~KOBU_TRACE_REGISTER);
    Version3Record refused = MakeVersion3(0, 0, 3);
    EXPECT_EQ(hpid->Register(refused.word, IdOf(hpid)), nullptr);
    EXPECT_EQ(gTraceText, "");
    Version3Record record = MakeVersion3(4, 1, 2, "Board-A", "Cpu-B");
    ProcInstance *inst = hpid->Register(record.word, IdOf(hpid));
    ASSERT_NE(inst, nullptr);
    char address[32];
    // The address is formatted through PRIxPTR because the output of %p differs between platforms,
    // and the text below is compared exactly.
    snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(inst));
    // The parentheses matter: they build a std::string first, which can then be added to the
    // prefix array. Adding the prefix to the bare literal would not compile.
    EXPECT_EQ(gTraceText, kTracePrefix + ("KOBU_Register: pInst: " + std::string(address) +
                                          "\n\t rrsVer: 3 BoardName: Board-A CpuName: Cpu-B\n\tProcType: 4:Ploen "
                                          "DvrType: 2:Nimbo\n\tEndian: 1:Big\n"));
    StopTraceCapture();
}

}  // namespace
