// Host-to-target delivery: SendData, the send queue served by the driver's
// poll on the driver path and through the target mailbox, and the mailbox
// intake of target-to-host messages. Driven with the simulated driver.
#include "protocol/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "channels/channel_registry.h"
#include "control/errors.h"
#include "foundation/list.h"
#include "foundation/block_cache.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "mailbox_layout.h"
#include "sim_driver.h"
#include "support/handles.h"

namespace {

using namespace kobu;

using namespace mailbox_layout;

HpidRecord *NewHandle() {
    HpidRecord *hpid = test_support::NewLastingHandle();
    EXPECT_NE(hpid, nullptr);
    return hpid;
}

// A registered processor; `ready` also enables it (memory mode) and reports an
// active data link, so that SendData accepts transfers.
SimDriver *NewProcessor(uint32_t family, bool ready, uint32_t endian = KOBU_LITTLE_ENDIAN,
                        uint32_t dvrType = KOBU_DRIVER_JELKO) {
    SimDriver *sim = SimCreate(NewHandle(), SimConfigFor(family, endian, dvrType));
    EXPECT_NE(SimRegister(sim), nullptr);
    if (ready) {
        if (EnabledCount == 0) {
            EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 8, 1), 0);
        }
        EXPECT_EQ(KOBU_Enable(sim->hpid), 0);
        EXPECT_EQ(SimConnectLink(sim), 0);
        SimClearLog(sim);
    }
    return sim;
}

uint8_t *HostBytes(const std::vector<uint8_t> &bytes, uint32_t ProcID) {
    uint8_t *buffer = AllocateHostBuffer(static_cast<uint32_t>(bytes.size()), ProcID);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

Fifo *QueueOf(const SimDriver *sim) { return SendQueueOf(sim->instance); }

// Records the size of every allocation.
std::vector<size_t> gAllocated;
void *RecordingAllocate(size_t n) {
    gAllocated.push_back(n);
    return kDefaultPlatform.allocate(n);
}

TEST(HostBuffer, RoundsUpToTheWordSizeWithAZeroTail) {
    SimDriver *kelvo = NewProcessor(KOBU_FAMILY_KELVO, false);
    SimDriver *zorin = NewProcessor(KOBU_FAMILY_ZORIN, false);
    struct Case {
        uint32_t n;
        uint32_t ProcID;
        size_t size;
    } cases[] = {{5, SimProcID(kelvo), 6}, {6, SimProcID(kelvo), 6}, {5, SimProcID(zorin), 8}, {8, SimProcID(zorin), 8}};
    for (const Case &c : cases) {
        ReleaseCachedBlocks();  // so that the buffer is a new block
        gAllocated.clear();
        gPlatform.allocate = RecordingAllocate;
        uint8_t *buffer = AllocateHostBuffer(c.n, c.ProcID);
        gPlatform.allocate = kDefaultPlatform.allocate;
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(gAllocated.size(), 1u);
        EXPECT_EQ(gAllocated[0], kHostBufferHeader + c.size) << c.n;
        for (size_t i = c.n; i < c.size; i++) {
            EXPECT_EQ(buffer[i], 0) << c.n;
        }
        ReleaseHostBuffer(buffer);
    }
    EXPECT_EQ(AllocateHostBuffer(0xFFFFFFFFu, SimProcID(zorin)), nullptr);
}

TEST(SendData, RefusesUnlessRegisteredEnabledAndLinkReady) {
    HpidRecord *unregistered = NewHandle();
    SimDriver *disabled = NewProcessor(KOBU_FAMILY_ZORIN, false);
    ASSERT_EQ(SimConnectLink(disabled), 0);
    SimDriver *noLink = NewProcessor(KOBU_FAMILY_ZORIN, false);
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0);
    ASSERT_EQ(KOBU_Enable(noLink->hpid), 0);

    for (uint32_t p : {ProcIdOf(unregistered), SimProcID(disabled), SimProcID(noLink), 70000u}) {
        uint8_t *buffer = AllocateHostBuffer(4, SimProcID(disabled));
        EXPECT_EQ(SendData(buffer, 4, kTargetBuffer, 1, kChannel, 0, p), -1) << p;
        // Given back: the next buffer of its size is the same block.
        uint8_t *again = AllocateHostBuffer(4, SimProcID(disabled));
        EXPECT_EQ(again, buffer) << p;
        ReleaseHostBuffer(again);
    }
    EXPECT_EQ(FifoCount(SendQueueOf(disabled->instance)), 0u);
    EXPECT_EQ(FifoCount(SendQueueOf(noLink->instance)), 0u);
}

TEST(SendData, QueuesAnEntryWhoseCountAddressFollowsTheChannelWord) {
    struct Case {
        uint32_t family;
        uint32_t offset;
    } cases[] = {{KOBU_FAMILY_ZORIN, 4}, {KOBU_FAMILY_KELVO, 1}, {KOBU_FAMILY_MAVRA, 4},
                 {KOBU_FAMILY_TUVIK, 1}, {KOBU_FAMILY_PLOEN, 2}};
    for (const Case &c : cases) {
        SimDriver *sim = NewProcessor(c.family, true);
        uint32_t p = SimProcID(sim);
        uint8_t *buffer = HostBytes({1, 2, 3, 4}, p);
        ASSERT_EQ(SendData(buffer, 3, kTargetBuffer, 0x77, kChannel, 1, p), 0);
        ASSERT_EQ(FifoCount(QueueOf(sim)), 1u);
        const SendEntry *entry = QueuedEntry(FifoFirst(QueueOf(sim)));
        EXPECT_EQ(entry->host_buffer, buffer);
        EXPECT_EQ(entry->num_bytes, 3u);
        EXPECT_EQ(entry->target_buffer, kTargetBuffer);
        EXPECT_EQ(entry->notify_func, 0x77u);
        EXPECT_EQ(entry->notify_param, kChannel);
        EXPECT_EQ(entry->partial, 1);
        EXPECT_EQ(entry->trg_count_addr, kChannel + c.offset) << "family " << c.family;
        EXPECT_EQ(entry->ProcID, p);
        EXPECT_TRUE(sim->requests.empty());  // nothing reaches the driver before the poll
    }
}

TEST(SendData, RecreatesAMissingQueue) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    DiscardSendQueue(sim->instance);
    ASSERT_EQ(sim->instance->SendQueue, nullptr);
    ASSERT_EQ(SendData(HostBytes({1, 2, 3, 4}, p), 4, kTargetBuffer, 1, kChannel, 0, p), 0);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 1u);
}

TEST(SendData, AWendraDriverGetsTheTransferAtOnceAndAFailureIsLost) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_WENDRA);
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(SendData(HostBytes({9, 8, 7, 6}, p), 4, kTargetBuffer, 0x5, kChannel, 0, p), 0);
    ASSERT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 1u);
    EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 4), (std::vector<uint8_t>{9, 8, 7, 6}));

    SimFailNext(sim, KOBU_REQ_TRANSFER, 1);
    EXPECT_EQ(SendData(HostBytes({1, 1, 1, 1}, p), 4, kTargetBuffer, 0x5, kChannel, 0, p), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 2u);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 2u);
}

TEST(DriverPath, AnEmptyQueueTouchesNothing) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_TRUE(sim->requests.empty());
    EXPECT_EQ(KOBU_Process_Data_Queue(ProcIdOf(NewHandle())), -1);  // no instance
}

TEST(DriverPath, DeliversWhileTheDriverTakesMoreAndKeepsAFailedEntry) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    for (uint8_t i = 0; i < 4; i++) {
        ASSERT_EQ(SendData(HostBytes({i, i, i, i}, p), 4, kTargetBuffer + 4u * i, i, kChannel, 0, p), 0);
    }

    SimQueueTransferStatus(sim, 0);
    SimQueueTransferStatus(sim, KOBU_STATUS_NO_MORE);  // the second transfer is the last of this poll
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 2u);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 2u);

    SimFailNext(sim, KOBU_REQ_TRANSFER, 1);
    EXPECT_EQ(SimPoll(sim), -1);
    ASSERT_EQ(FifoCount(QueueOf(sim)), 2u);
    EXPECT_EQ(QueuedEntry(FifoFirst(QueueOf(sim)))->notify_func, 2u);

    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
    EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));

    // A driver that fails the request but reports the transfer accepted has
    // taken it: the entry leaves the queue.
    ASSERT_EQ(SendData(HostBytes({4, 4, 4, 4}, p), 4, kTargetBuffer, 4, kChannel, 0, p), 0);
    SimFailNext(sim, KOBU_REQ_TRANSFER, 1);
    SimQueueTransferStatus(sim, KOBU_STATUS_ACCEPTED);
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
}

// Read requests of every family answered from host writes: one served at
// once from bytes already written, one left waiting and flushed as a partial
// transfer; both reach the driver as request 57 blocks on the next poll.
TEST(DriverPath, ReadRequestsServedFromHostWritesGiveEachFamilyItsTransferBlock) {
    struct Case {
        const char *name;
        uint32_t family, endian;
        uint32_t addrScale;   // Tuvik addresses go to the driver doubled
        uint32_t countStep;   // trg_count_addr - channel address
        uint32_t page;
        bool swapsNotifyHalves;
    } cases[] = {
        {"Zorin little", KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, 1, 4, 0, false},
        {"Zorin big", KOBU_FAMILY_ZORIN, KOBU_BIG_ENDIAN, 1, 4, 0, false},
        {"Kelvo", KOBU_FAMILY_KELVO, KOBU_BIG_ENDIAN, 1, 1, 1, true},
        {"Mavra big", KOBU_FAMILY_MAVRA, KOBU_BIG_ENDIAN, 1, 4, 0, false},
        {"Tuvik", KOBU_FAMILY_TUVIK, KOBU_BIG_ENDIAN, 2, 1, 1, false},
        {"Ploen little", KOBU_FAMILY_PLOEN, KOBU_LITTLE_ENDIAN, 1, 2, 1, false},
    };
    const std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> second = {9, 10, 11, 12, 13, 14, 15, 16};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimDriver *sim = NewProcessor(c.family, true, c.endian);
        const ProcInstance *inst = sim->instance;
        void *channel = nullptr;
        ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_OUTPUT, "out", kChannel, &channel, inst->Endian), 0);
        int32_t held = 0;
        ASSERT_EQ(KOBU_Write(channel, 8, first.data(), &held), 0);
        ASSERT_EQ(SimSendReadRequest(sim, kChannel, 0x2000, 8 / inst->AddrUnit, 0x00010002), 0);
        ASSERT_EQ(SimSendReadRequest(sim, kChannel, 0x2100, 16 / inst->AddrUnit, 0x00030004), 0);
        ASSERT_EQ(KOBU_Write(channel, 8, second.data(), &held), 0);
        ASSERT_EQ(KOBU_Flush(channel), 0);
        EXPECT_TRUE(SimRequestsOf(sim, KOBU_REQ_TRANSFER).empty());  // nothing before the poll
        EXPECT_EQ(SimPoll(sim), 0);

        std::vector<SimRequest> transfers = SimRequestsOf(sim, KOBU_REQ_TRANSFER);
        ASSERT_EQ(transfers.size(), 2u);
        struct Expected {
            uint32_t tbuffer, notify, partial;
            std::vector<uint8_t> data;
        } expected[] = {{0x2000, 0x00010002, 0, first}, {0x2100, 0x00030004, 1, second}};
        for (size_t i = 0; i < 2; i++) {
            const DriverRequest &block = transfers[i].block;
            uint32_t notify = expected[i].notify;
            if (c.swapsNotifyHalves) notify = (notify << 16) | (notify >> 16);
            std::vector<uint8_t> data = expected[i].data;
            if (inst->Endian != inst->DataEndian) {
                for (size_t at = 0; at < data.size(); at += inst->WordSize)
                    std::reverse(data.begin() + at, data.begin() + at + inst->WordSize);
            }
            EXPECT_EQ(block.TargetAddr, expected[i].tbuffer * c.addrScale) << i;
            EXPECT_EQ(block.AuxValue, (kChannel + c.countStep) * c.addrScale) << i;
            EXPECT_EQ(block.BitLength, 64u) << i;
            EXPECT_EQ(block.Page, c.page) << i;
            EXPECT_EQ(block.PartialFlag, expected[i].partial) << i;
            EXPECT_EQ(block.NotifyFunc, notify) << i;
            EXPECT_EQ(block.NotifyParam, kChannel) << i;
            EXPECT_EQ(transfers[i].data, data) << i;
        }
        EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
        KOBU_CloseChannel(channel);
    }
}

// The mailbox words go out in the target's byte order; the data bytes in the
// target's data order (each 4-byte unit reversed on a big-endian Zorin).
class MailboxDelivery : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MailboxDelivery, WritesChannelDataCountAndFlagLast) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true, GetParam());
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    ASSERT_EQ(SendData(HostBytes({1, 2, 3, 4, 5, 6}, p), 6, kTargetBuffer, 0x55, kChannel, 1, p), 0);
    SimClearLog(sim);

    EXPECT_EQ(SimPoll(sim), 0);

    struct Access {
        int32_t code;
        uint32_t address;
    } expected[] = {
        {KOBU_REQ_READ_WORD, kMsgPtr},        {KOBU_REQ_READ_WORD, kFlag},
        {KOBU_REQ_WRITE_WORD, kChanWord},     {KOBU_REQ_WRITE_WORD, kTargetBuffer},
        {KOBU_REQ_WRITE_WORD, kTargetBuffer + 4}, {KOBU_REQ_WRITE_WORD, kChannel + 4},
        {KOBU_REQ_WRITE_WORD, kFlag},
    };
    ASSERT_EQ(sim->requests.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(sim->requests[i].code, expected[i].code) << i;
        EXPECT_EQ(sim->requests[i].block.TargetAddr + sim->requests[i].block.AuxValue, expected[i].address) << i;
    }
    // Big-endian: the whole first unit reversed, the partial tail as written.
    std::vector<uint8_t> landed = GetParam() == KOBU_BIG_ENDIAN ? std::vector<uint8_t>{4, 3, 2, 1, 5, 6, 0, 0}
                                                                : std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 8), landed);
    EXPECT_EQ(SimPeek32(sim, kChannel + 4), 6u);
    EXPECT_EQ(SimMailboxChannel(sim), kChannel);
    EXPECT_EQ(SimMailboxFlag(sim), 0x55u);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, MailboxDelivery, ::testing::Values(KOBU_LITTLE_ENDIAN, KOBU_BIG_ENDIAN));

// The same host bytes land the same way in target memory by either path, for
// each byte order of the mailbox-capable families. An entry whose first
// attempt failed on the driver path and that then goes out through the
// mailbox is not converted a second time.
TEST(MailboxPath, LandsTheSameBytesAsTheDriverPath) {
    struct Case {
        uint32_t family, endian;
        std::vector<uint8_t> landed;
    } cases[] = {
        {KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, {1, 2, 3, 4, 5, 6, 7, 8}},
        {KOBU_FAMILY_ZORIN, KOBU_BIG_ENDIAN, {4, 3, 2, 1, 8, 7, 6, 5}},
        {KOBU_FAMILY_MAVRA, KOBU_BIG_ENDIAN, {4, 3, 2, 1, 8, 7, 6, 5}},
    };
    const std::vector<uint8_t> host = {1, 2, 3, 4, 5, 6, 7, 8};
    enum Road { kDriver, kMailbox, kDriverThenMailbox };
    for (const Case &c : cases) {
        for (Road road : {kDriver, kMailbox, kDriverThenMailbox}) {
            SCOPED_TRACE(testing::Message() << "family " << c.family << " endian " << c.endian << " road " << road);
            SimDriver *sim = NewProcessor(c.family, true, c.endian);
            uint32_t p = SimProcID(sim);
            if (road == kMailbox) {
                ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
            }
            ASSERT_EQ(SendData(HostBytes(host, p), 8, kTargetBuffer, 0x10, kChannel, 0, p), 0);
            if (road == kDriverThenMailbox) {
                SimFailNext(sim, KOBU_REQ_TRANSFER, 1);
                EXPECT_EQ(SimPoll(sim), -1);
                ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
            }
            EXPECT_EQ(SimPoll(sim), 0);
            EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
            EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 8), c.landed);
        }
    }
}

TEST(MailboxPath, OneTransferPerAcknowledgementAndABusyFlagKeepsTheEntry) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_MAVRA, true);
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    ASSERT_EQ(SendData(HostBytes({1, 1, 1, 1}, p), 4, kTargetBuffer, 0x10, kChannel, 0, p), 0);
    ASSERT_EQ(SendData(HostBytes({2, 2, 2, 2}, p), 4, kTargetBuffer, 0x20, kChannel, 0, p), 0);

    EXPECT_EQ(SimPoll(sim), 0);  // one delivery, then the call ends
    EXPECT_EQ(SimMailboxFlag(sim), 0x10u);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 1u);

    EXPECT_EQ(SimPoll(sim), -1);  // the target has not taken the first one
    EXPECT_EQ(FifoCount(QueueOf(sim)), 1u);
    EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 4), (std::vector<uint8_t>{1, 1, 1, 1}));

    SimMailboxTake(sim);
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimMailboxFlag(sim), 0x20u);
    EXPECT_EQ(SimPeekBytes(sim, kTargetBuffer, 4), (std::vector<uint8_t>{2, 2, 2, 2}));
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
}

TEST(MailboxPath, AFailedWriteKeepsTheEntryAndLeavesTheFlagClear) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    ASSERT_EQ(SendData(HostBytes({1, 1, 1, 1}, p), 4, kTargetBuffer, 0x10, kChannel, 0, p), 0);
    SimFailNext(sim, KOBU_REQ_WRITE_WORD, 3);  // every attempt at the channel word
    EXPECT_EQ(SimPoll(sim), -1);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 1u);
    EXPECT_EQ(SimMailboxFlag(sim), 0u);
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimMailboxFlag(sim), 0x10u);
}

TEST(MailboxIntake, AReadRequestIsProcessedAndTheSlotFreed) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true, KOBU_BIG_ENDIAN);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    SimMailboxPlaceReadRequest(sim, kSlot, kChannel, kTargetBuffer, 12, 0x99);
    ASSERT_EQ(SimMailboxPointer(sim), kSlot);

    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimMailboxPointer(sim), 0u);
    OutputChannel *out = FindOutputChannel(kChannel, SimProcID(sim));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(FifoCount(&out->requests), 1u);
    EXPECT_EQ(out->requestedBytes, 12u);
}

TEST(MailboxIntake, ADataMessageReachesAnInputChannel) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    void *channel = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_INPUT, "in", 0x300, &channel, 0), 0);
    const uint8_t body[8] = {'m', 'a', 'i', 'l', 'b', 'o', 'x', '!'};
    SimMailboxPlace(sim, kSlot, 0x300, body, sizeof body);

    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimMailboxPointer(sim), 0u);
    uint8_t read[8] = {};
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(channel, 8, read, &got), 0);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(std::memcmp(read, body, sizeof body), 0);
}

TEST(MailboxIntake, NoMessageStillServesTheQueue) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    ASSERT_EQ(SendData(HostBytes({1, 1, 1, 1}, p), 4, kTargetBuffer, 0x10, kChannel, 0, p), 0);
    SimPoke32(sim, kMsgPtr, 0x80000000u);  // negative: no message
    SimClearLog(sim);
    EXPECT_EQ(SimPoll(sim), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_READ_WORD), 2u);  // the pointer and the flag word
    EXPECT_EQ(SimMailboxFlag(sim), 0x10u);
}

// A bad message stays in the target, the pointer word unchanged, and the
// queued transfer waits for a call whose intake succeeds.
TEST(MailboxIntake, FailuresLeaveTheMessageInTheTarget) {
    struct Case {
        const char *name;
        uint32_t length;     // the length word placed in the slot
        uint32_t bodyReads;  // reads expected after the pointer word
    } cases[] = {
        {"length above 65535", 0x10000, 1},
        {"length not a multiple of 4", 10, 3},
    };
    for (const Case &c : cases) {
        SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
        uint32_t p = SimProcID(sim);
        ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
        ASSERT_EQ(SendData(HostBytes({1, 1, 1, 1}, p), 4, kTargetBuffer, 0x10, kChannel, 0, p), 0);
        const uint8_t body[4] = {1, 2, 3, 4};
        SimMailboxPlace(sim, kSlot, 0x300, body, sizeof body);
        SimPoke32(sim, kSlot, c.length);
        RemoveErrors(kAllCategories);
        SimClearLog(sim);

        EXPECT_EQ(SimPoll(sim), -1) << c.name;
        EXPECT_EQ(SimMailboxPointer(sim), kSlot) << c.name;
        EXPECT_EQ(SimCount(sim, KOBU_REQ_READ_WORD), 1 + c.bodyReads) << c.name;
        EXPECT_EQ(SimCount(sim, KOBU_REQ_WRITE_WORD), 0u) << c.name;
        EXPECT_EQ(FifoCount(QueueOf(sim)), 1u) << c.name;
        EXPECT_EQ(CountErrors(kCategoryGeneral), 1u) << c.name;
        EXPECT_STREQ(TakeErrorMessage(kAllCategories), ErrorMessage(DataStreamError)) << c.name;
    }
}

TEST(MailboxIntake, AFailedReadEndsTheCallWithoutDelivering) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    ASSERT_EQ(SendData(HostBytes({1, 1, 1, 1}, p), 4, kTargetBuffer, 0x10, kChannel, 0, p), 0);
    SimMailboxPlace(sim, kSlot, 0x300, "abcd", 4);
    SimFailNext(sim, KOBU_REQ_READ_WORD, 3);  // every attempt at the pointer word
    EXPECT_EQ(SimPoll(sim), -1);
    EXPECT_EQ(SimMailboxPointer(sim), kSlot);
    EXPECT_EQ(SimMailboxFlag(sim), 0u);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 1u);
}

TEST(MailboxIntake, AFailedCopyAllocationFailsTheCall) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    ASSERT_EQ(SimEnableMailbox(sim, kMsgPtr, kFlag, kChanWord), 0);
    SimMailboxPlace(sim, kSlot, 0x300, "abcd", 4);
    gPlatform.allocate = [](size_t) -> void * { return nullptr; };
    int32_t rc = SimPoll(sim);
    gPlatform.allocate = kDefaultPlatform.allocate;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(SimMailboxPointer(sim), kSlot);
}

TEST(Queue, EmptyAndDiscardReleaseEveryEntryAndItsBuffer) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    std::vector<uint8_t *> buffers;
    for (int i = 0; i < 3; i++) {
        buffers.push_back(HostBytes({1, 2, 3, 4}, p));
        ASSERT_EQ(SendData(buffers.back(), 4, kTargetBuffer, 1, kChannel, 0, p), 0);
    }
    EmptySendQueue(sim->instance);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
    EXPECT_NE(sim->instance->SendQueue, nullptr);
    // Every buffer was given back: the next three of their size are those blocks.
    std::set<uint8_t *> given(buffers.begin(), buffers.end()), again;
    for (int i = 0; i < 3; i++) again.insert(AllocateHostBuffer(4, p));
    EXPECT_EQ(again, given);
    for (uint8_t *b : again) ReleaseHostBuffer(b);

    ASSERT_EQ(SendData(HostBytes({1, 2, 3, 4}, p), 4, kTargetBuffer, 1, kChannel, 0, p), 0);
    DiscardSendQueue(sim->instance);
    EXPECT_EQ(sim->instance->SendQueue, nullptr);
    EXPECT_TRUE(sim->requests.empty());
}

}  // namespace

// A driver may call back into the server from inside its callback. A reset
// reported from inside a transfer empties the send queue, the entry it is
// being handed included; the poll must not release that entry a second time
// (its block would enter the block cache twice and two later transfers would
// share one buffer). The entry it served is gone, so the poll fails.
TEST(Reentry, AResetReportedInsideATransferReleasesTheQueueOnce) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true);
    uint32_t p = SimProcID(sim);
    for (uint8_t i = 0; i < 2; i++) {
        ASSERT_EQ(SendData(HostBytes({i, i, i, i}, p), 4, kTargetBuffer + 4u * i, i, kChannel, 0, p), 0);
    }
    bool resetNext = true;
    sim->duringRequest = [&](int32_t code) {
        if (code != KOBU_REQ_TRANSFER || !resetNext) return;
        resetNext = false;
        EXPECT_EQ(KOBU_OnEvent(sim->hpid, KOBU_EVENT_RESET), 0);
    };
    EXPECT_EQ(SimPoll(sim), -1);
    sim->duringRequest = nullptr;
    EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 1u);
    EXPECT_EQ(FifoCount(QueueOf(sim)), 0u);
    // Every block kept for reuse is kept once: three buffers taken in a row are three blocks.
    std::set<uint8_t *> taken;
    for (int i = 0; i < 3; i++) taken.insert(AllocateHostBuffer(4, p));
    EXPECT_EQ(taken.size(), 3u);
    for (uint8_t *buffer : taken) ReleaseHostBuffer(buffer);
}

// A Wendra driver is handed each transfer inside KOBU_Write (served from the
// ring) and inside KOBU_Flush. A reset reported from inside that callback
// frees the channel's pending requests and empties its ring; the write or
// flush then ends without touching the requests again.
TEST(Reentry, AResetReportedInsideAWendraTransferEndsTheWriteAndTheFlush) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_ZORIN, true, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_WENDRA);
    uint32_t p = SimProcID(sim);
    void *out = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_OUTPUT, "out", kChannel, &out, 0), 0);
    OutputChannel *channel = static_cast<OutputChannel *>(out);
    bool resetNext = false;
    sim->duringRequest = [&](int32_t code) {
        if (code != KOBU_REQ_TRANSFER || !resetNext) return;
        resetNext = false;
        EXPECT_EQ(KOBU_OnEvent(sim->hpid, KOBU_EVENT_RESET), 0);
    };
    auto request = [&](uint32_t bsize) {
        ASSERT_TRUE(SimProcessBuffer(
            sim, SimFramedReadRequest(SimCurrentLayout(sim), p, kChannel, kTargetBuffer, bsize, 0x55)));
    };

    // Write: two requests waiting, one write covering both; the reset comes
    // with the first transfer.
    request(4);
    request(4);
    ASSERT_EQ(FifoCount(&channel->requests), 2u);
    resetNext = true;
    int32_t inBuffer = -1;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(KOBU_Write(out, 8, bytes, &inBuffer), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 1u);
    EXPECT_EQ(FifoCount(&channel->requests), 0u);
    EXPECT_EQ(RingCount(channel->ring), 0u);
    EXPECT_EQ(channel->requestedBytes, 0u);
    EXPECT_EQ(inBuffer, 0);

    // Flush: a request for 8 bytes, 3 written, flushed; the reset comes with
    // the partial transfer. The request left the queue before it.
    request(8);
    ASSERT_EQ(KOBU_Write(out, 3, bytes, &inBuffer), 0);
    resetNext = true;
    EXPECT_EQ(KOBU_Flush(out), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_TRANSFER), 2u);
    EXPECT_EQ(FifoCount(&channel->requests), 0u);
    EXPECT_EQ(channel->requestedBytes, 0u);
    EXPECT_EQ(RingCount(channel->ring), 0u);
    sim->duringRequest = nullptr;
}
