// Drivers that call back into the server from inside a request or completion
// callback: a nested poll, and registrations that release or replace the
// instance while the server still works for it. Run under the sanitizers,
// a use of freed memory fails the case.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "foundation/fifo.h"
#include "kobu.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/delivery.h"
#include "mailbox_layout.h"
#include "sim_driver.h"
#include "support/handles.h"

namespace {

using namespace kobu;

using namespace mailbox_layout;

// A Zorin processor, enabled in memory mode with an active link, optionally
// with the target mailbox on.
SimDriver *ReadyProcessor(bool mailbox) {
    SimDriver *sim = SimCreate(test_support::NewLastingHandle(), SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    EXPECT_NE(SimRegister(sim), nullptr);
    if (EnabledCount == 0) {
        EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 8, 1), 0);
    }
    EXPECT_EQ(KOBU_Enable(sim->hpid), 0);
    EXPECT_EQ(SimConnectLink(sim), 0);
    if (mailbox) {
        EXPECT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    }
    SimClearLog(sim);
    return sim;
}

// Queues a 4-byte transfer of `fill` bytes to kTargetBuffer + 4 * index.
void QueueTransfer(SimDriver *sim, uint8_t fill, uint32_t index) {
    uint32_t p = SimProcID(sim);
    uint8_t *buffer = AllocateHostBuffer(4, p);
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 4; i++) buffer[i] = fill;
    ASSERT_EQ(SendData(buffer, 4, kTargetBuffer + 4 * index, 0x10 + index, kChannel, 0, p), 0);
}

// Every block kept for reuse is kept once: three host buffers taken in a row
// are three blocks (a block released twice would come back twice).
void ExpectEachBlockCachedOnce(uint32_t ProcID) {
    std::set<uint8_t *> taken;
    for (int i = 0; i < 3; i++) taken.insert(AllocateHostBuffer(4, ProcID));
    EXPECT_EQ(taken.size(), 3u);
    for (uint8_t *buffer : taken) ReleaseHostBuffer(buffer);
}

// A poll started from inside a driver call of the running poll of the same
// processor returns -1 at once and changes nothing, so each transfer reaches
// the target exactly once. On the driver path the nested poll comes from the
// transfer itself; on the mailbox path from a word write.
TEST(Reentry, ANestedPollIsRefusedAndEachTransferIsDeliveredOnce) {
    for (bool mailbox : {false, true}) {
        SCOPED_TRACE(mailbox ? "mailbox" : "driver path");
        SimDriver *sim = ReadyProcessor(mailbox);
        uint32_t p = SimProcID(sim);
        const uint8_t fills[3] = {'A', 'B', 'C'};
        for (uint32_t i = 0; i < 3; i++) QueueTransfer(sim, fills[i], i);
        int32_t trigger = mailbox ? KOBU_REQ_WRITE_WORD : KOBU_REQ_TRANSFER;
        std::vector<int32_t> nested;
        bool inside = false;  // one level of nesting
        sim->duringRequest = [&](int32_t code) {
            if (code != trigger || inside) return;
            inside = true;
            nested.push_back(SimPoll(sim));
            inside = false;
        };
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(SimPoll(sim), 0) << i;
            if (!mailbox) break;  // the driver path delivers all three in one poll
            SimMailboxTake(sim);
        }
        sim->duringRequest = nullptr;
        ASSERT_FALSE(nested.empty());
        for (int32_t rc : nested) EXPECT_EQ(rc, -1);
        EXPECT_EQ(FifoCount(SendQueueOf(sim->instance)), 0u);
        if (!mailbox) {
            EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 3u);
        }
        EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 12),
                  (std::vector<uint8_t>{'A', 'A', 'A', 'A', 'B', 'B', 'B', 'B', 'C', 'C', 'C', 'C'}));
        // The poll is not left refused: a later one delivers a later transfer.
        QueueTransfer(sim, 'D', 3);
        EXPECT_EQ(SimPoll(sim), 0);
        EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer + 12, 4), (std::vector<uint8_t>{'D', 'D', 'D', 'D'}));
        ExpectEachBlockCachedOnce(p);
    }
}

// The ways a callback can release or replace the instance.
enum Change { kUnregister, kRegisterAgain, kRefusedRegistration };

void ChangeRegistration(SimDriver *sim, Change change) {
    switch (change) {
        case kUnregister: SimUnregister(sim); break;
        case kRegisterAgain:
            // A new instance in place of the old, freed one.
            SimUnregister(sim);
            EXPECT_NE(SimRegister(sim), nullptr);
            break;
        case kRefusedRegistration: {
            std::vector<uintptr_t> record = SimRecord(sim);
            record[KOBU_RRS_CPUID] = 9;  // no such family: the instance is released
            EXPECT_EQ(SimRegisterRecord(sim, record.data()), nullptr);
            break;
        }
    }
}

const char *ChangeName(Change change) {
    return change == kUnregister ? "unregister" : change == kRegisterAgain ? "register again" : "refused registration";
}

// KOBU_Command 1 drains the driver's completions; a FetchCompletion or
// ReleaseCompletion that releases the instance ends the draining, and the
// callbacks of the released instance are not called again.
TEST(Reentry, ACompletionCallbackThatReleasesTheInstanceEndsTheDraining) {
    for (bool inRelease : {false, true}) {
        for (Change change : {kUnregister, kRegisterAgain, kRefusedRegistration}) {
            SCOPED_TRACE(testing::Message() << ChangeName(change) << (inRelease ? " in release" : " in fetch"));
            SimDriver *sim = SimCreate(test_support::NewLastingHandle(), SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
            ASSERT_NE(SimRegister(sim), nullptr);
            SimQueueCompletion(sim, 0x11);
            SimQueueCompletion(sim, 0x22);
            bool changed = false;
            sim->duringCompletion = [&](bool release) {
                if (release != inRelease || changed) return;
                changed = true;
                ChangeRegistration(sim, change);
            };
            SimConnectLink(sim);
            sim->duringCompletion = nullptr;
            EXPECT_TRUE(changed);
            // Fetch 0x11 and (when the fetch changed nothing) its release; then
            // nothing through the instance that went. A new registration
            // drains the rest through its own callbacks later.
            ASSERT_GE(sim->completionCalls.size(), 1u);
            EXPECT_EQ(sim->completionCalls[0].handle, 0x11u);
            size_t calls = inRelease ? 2 : 1;
            if (change != kRegisterAgain) {
                EXPECT_EQ(sim->completionCalls.size(), calls);
                EXPECT_FALSE(IsLiveProcessor(SimProcID(sim)));
            }
            if (sim->instance == nullptr) SimDestroy(sim);
        }
    }
}

// The mailbox intake and the mailbox delivery call the driver for every word;
// a registration change inside one of those accesses ends the call with -1.
// The message stays in the target; the transfer went with the queue.
TEST(Reentry, ARegistrationChangeInsideAMailboxAccessEndsTheCall) {
    struct Case {
        const char *name;
        bool intake;       // a target message waits (else a transfer is queued)
        int32_t code;      // the access that changes the registration
        uint32_t ordinal;  // its number among the accesses of that code
    } cases[] = {
        {"intake, length word read", true, KOBU_REQ_READ_WORD, 2},
        {"intake, last body word read", true, KOBU_REQ_READ_WORD, 5},
        {"delivery, flag word read", false, KOBU_REQ_READ_WORD, 2},
        {"delivery, channel word write", false, KOBU_REQ_WRITE_WORD, 1},
        {"delivery, data word write", false, KOBU_REQ_WRITE_WORD, 2},
        {"delivery, flag word write", false, KOBU_REQ_WRITE_WORD, 3},
    };
    for (const Case &c : cases) {
        for (Change change : {kUnregister, kRegisterAgain, kRefusedRegistration}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << ChangeName(change));
            SimDriver *sim = ReadyProcessor(true);
            if (c.intake) {
                const uint8_t body[8] = {'m', 'a', 'i', 'l', 'b', 'o', 'x', '!'};
                SimMailboxPlace(sim, kSlot, 0x300, body, sizeof body);
            } else {
                QueueTransfer(sim, 'A', 0);
            }
            uint32_t seen = 0;
            sim->duringRequest = [&](int32_t code) {
                if (code == c.code && ++seen == c.ordinal) ChangeRegistration(sim, change);
            };
            EXPECT_EQ(SimPoll(sim), -1);
            sim->duringRequest = nullptr;
            EXPECT_EQ(seen >= c.ordinal, true);
            if (c.intake) {
                EXPECT_EQ(SimMailboxPointer(sim), kSlot);
            } else if (sim->instance != nullptr) {
                EXPECT_EQ(FifoCount(SendQueueOf(sim->instance)), 0u);
            }
            if (sim->instance == nullptr) SimDestroy(sim);
        }
    }
}

}  // namespace
