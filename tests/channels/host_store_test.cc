// The host buffer store: the chunk rule, readers and releases, flow control,
// losses and arrival order, building under memory shortage, retagging.
#include "channels/host_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "channels/channel_registry.h"
#include "control/errors.h"
#include "foundation/list.h"
#include "foundation/ring_buffer.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "protocol/byte_order.h"

namespace kobu {
namespace {

using Bytes = std::vector<uint8_t>;

void QuietAlert(const char *, const char *, void *) {}

// Every queued error code, oldest first; the queue is empty afterwards.
std::vector<uint32_t> DrainErrorCodes() {
    std::vector<uint32_t> codes;
    while (const char *text = TakeErrorMessage(kAllCategories)) {
        for (uint32_t code = 0; code < 20; ++code) {
            if (text == ErrorMessage(code) || strcmp(text, ErrorMessage(code)) == 0) {
                codes.push_back(code);
                break;
            }
        }
    }
    return codes;
}

// A framed message of `length` bytes whose payload bytes are `fill`.
Bytes Message(uint32_t length, uint16_t ProcID, uint32_t address, uint8_t fill) {
    Bytes m(length, fill);
    StoreU16(m.data(), static_cast<uint16_t>(length));
    StoreU16(m.data() + 2, ProcID);
    StoreU32(m.data() + 4, address);
    return m;
}

int32_t Append(const Bytes &m) { return StoreAppend(m.data(), static_cast<uint32_t>(m.size())); }

Bytes Read(InputChannel &reader, int32_t n) {
    Bytes out(static_cast<size_t>(n));
    int32_t got = StoreRead(&reader.storePos, out.data(), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

void AddReader(InputChannel &reader) {
    reader.type = kInputChannelType;
    reader.address = kAllChannelsAddress;
    reader.fileHandle = kNoFileHandle;
    if (!InputRegistry) InputRegistry = ListCreate(0);
    ListPushFront(InputRegistry, &reader);
}

// The flow-control requests (code 62) the driver received: their Status.
std::vector<uint32_t> gFlowRequests;
// Result of the driver for a pause (Status 0) and a resume (Status 1).
std::vector<int32_t> gPauseResults;
std::vector<int32_t> gResumeResults;

int32_t Next(std::vector<int32_t> &results) {
    if (results.empty()) return 0;
    int32_t r = results.front();
    results.erase(results.begin());
    return r;
}

int32_t FlowDriver(int32_t code, DriverRequest *request, void *) {
    if (code != KOBU_REQ_SET_FLOW) return 0;
    gFlowRequests.push_back(request->Status);
    return request->Status == 0 ? Next(gPauseResults) : Next(gResumeResults);
}

// One registered, enabled, link-ready processor whose driver answers the
// flow requests; BroadcastFlow asks it. The handle stays for the process.
HpidRecord *gHpid = nullptr;

void AttachFlowProcessor() {
    HpidRecord *entry = nullptr;
    ASSERT_EQ(KOBU_Init("board", "cpu", &gHpid, &entry), 0);
    HpidRecord *hpid = gHpid;
    uintptr_t record[10] = {3, reinterpret_cast<uintptr_t>(&FlowDriver), 0, KOBU_FAMILY_ZORIN,
                            KOBU_LITTLE_ENDIAN, 0, 0, KOBU_DRIVER_NIMBO, 0, 0};
    ProcInstance *inst = hpid->Register(record, static_cast<uint32_t>(hpid->ProcID));
    ASSERT_NE(inst, nullptr);
    inst->Enabled = 1;
    inst->LinkReady = 1;
    EnabledCount = 1;
    DrainErrorCodes();
}

class HostStore : public ::testing::Test {
protected:
    void SetUp() override {
        KOBU_SetAlertHandler(QuietAlert, nullptr);
        chunkSize = 64;  // each chunk holds one 40-byte message
    }
};

// A message moves on to the next chunk unless it fits with a byte to spare.
TEST_F(HostStore, MessageOfExactlyTheRoomLeftMovesOn) {
    struct Case {
        uint32_t length;
        bool movesOn;
    } cases[] = {{24, true}, {23, false}, {25, true}, {8, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_TRUE(StoreCreate());
        StoreChunk *first = writeChunk;
        ASSERT_EQ(Append(Message(40, 1, 2, 0xA1)), 40);
        ASSERT_EQ(Append(Message(c.length, 1, 2, 0xB2)), static_cast<int32_t>(c.length));
        if (c.movesOn) {
            EXPECT_EQ(writeChunk, first->next);
            EXPECT_EQ(first->full, 1);
            EXPECT_EQ(first->end - first->start, 40);
            EXPECT_EQ(writeChunk->end - writeChunk->start, static_cast<int32_t>(c.length));
        } else {
            EXPECT_EQ(writeChunk, first);
            EXPECT_EQ(first->full, 0);
            EXPECT_EQ(first->end - first->start, static_cast<int32_t>(40 + c.length));
        }
        StoreDestroy();
    }
    EXPECT_TRUE(DrainErrorCodes().empty());
}

TEST_F(HostStore, MessageNoChunkCanHoldIsLostWithoutMovingOn) {
    ASSERT_TRUE(StoreCreate());
    StoreChunk *first = writeChunk;
    ASSERT_EQ(Append(Message(10, 1, 2, 0x11)), 10);
    EXPECT_EQ(Append(Message(64, 1, 2, 0x22)), -1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{MessageTooLarge});
    EXPECT_EQ(writeChunk, first);
    EXPECT_EQ(first->full, 0);
    EXPECT_EQ(first->end - first->start, 10);
    // The largest message a chunk can hold still goes in (into the next chunk).
    EXPECT_EQ(Append(Message(63, 1, 2, 0x33)), 63);
    EXPECT_EQ(writeChunk, first->next);
}

TEST_F(HostStore, WithoutStoreNothingIsStoredOrRead) {
    Bytes m = Message(16, 1, 2, 0x44);
    EXPECT_EQ(Append(m), -1);
    EXPECT_TRUE(DrainErrorCodes().empty());
    uint8_t *position = nullptr;
    uint8_t buffer[16];
    EXPECT_EQ(StoreRead(&position, buffer, 16), 0);
    EXPECT_EQ(position, nullptr);
    EXPECT_EQ(StoreOldestStart(), nullptr);
}

// StoreCreate places every reader at the first chunk and drops the bytes it
// had pulled but not parsed; a second StoreCreate builds nothing.
TEST_F(HostStore, CreatePlacesReadersAndDropsTheirUnparsedBytes) {
    InputChannel reader{};
    AddReader(reader);
    reader.ring = RingCreate(32);
    ASSERT_NE(reader.ring, nullptr);
    uint8_t stale[5] = {1, 2, 3, 4, 5};
    RingWrite(reader.ring, stale, sizeof stale);

    ASSERT_TRUE(StoreCreate());
    EXPECT_EQ(reader.storePos, writeChunk->start);
    EXPECT_EQ(reader.storePos, StoreOldestStart());
    EXPECT_EQ(RingCount(reader.ring), 0u);

    StoreChunk *ring = writeChunk;
    EXPECT_FALSE(StoreCreate());
    EXPECT_EQ(writeChunk, ring);
    EXPECT_EQ(ring->next->next->next, ring);  // three chunks in a circle
    RingDestroy(reader.ring);
}

TEST_F(HostStore, ReaderStartsAtOldestChunkAndStopsAtTheWriter) {
    ASSERT_TRUE(StoreCreate());
    Bytes m = Message(20, 1, 2, 0x55);
    ASSERT_EQ(Append(m), 20);

    InputChannel reader{};  // not placed yet, not in the registry
    EXPECT_EQ(Read(reader, 20), m);
    uint8_t *atEnd = reader.storePos;
    EXPECT_EQ(atEnd, writeChunk->end);
    EXPECT_TRUE(Read(reader, 5).empty());
    EXPECT_EQ(reader.storePos, atEnd);

    // A read asking for more than there is gets what there is.
    Bytes more = Message(12, 1, 2, 0x66);
    ASSERT_EQ(Append(more), 12);
    EXPECT_EQ(Read(reader, 100), more);
}

// Writing A, B, C: moving onto C pauses; with C full and A unreleased the next
// message is lost; the faster reader releases nothing, the slowest releases A
// and the flow resumes.
TEST_F(HostStore, FlowIsPausedLostAndResumedByTheSlowestReader) {
    AttachFlowProcessor();
    InputChannel fast{}, slow{};
    AddReader(fast);
    AddReader(slow);
    ASSERT_TRUE(StoreCreate());
    StoreChunk *a = writeChunk, *b = a->next, *c = b->next;
    Bytes m1 = Message(40, 1, 2, 1), m2 = Message(40, 1, 2, 2), m3 = Message(40, 1, 2, 3);

    ASSERT_EQ(Append(m1), 40);
    ASSERT_EQ(Append(m2), 40);
    EXPECT_TRUE(gFlowRequests.empty());  // C still free
    EXPECT_EQ(flowPaused, 0);
    ASSERT_EQ(Append(m3), 40);
    EXPECT_EQ(writeChunk, c);
    EXPECT_EQ(gFlowRequests, std::vector<uint32_t>{0});
    EXPECT_EQ(flowPaused, 1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{FlowPaused});

    EXPECT_EQ(Append(Message(40, 1, 2, 4)), -1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{HostBuffersFull});
    EXPECT_EQ(writeChunk, c);
    EXPECT_EQ(c->full, 0);
    EXPECT_EQ(c->end - c->start, 40);

    // The fast reader skips everything (no destination): A stays held by the slow one.
    EXPECT_EQ(StoreRead(&fast.storePos, nullptr, 500), 120);
    EXPECT_EQ(fast.storePos, c->end);
    EXPECT_EQ(oldestChunk, a);
    EXPECT_EQ(a->full, 1);
    EXPECT_EQ(flowPaused, 1);

    // The slow reader reads m1 exactly: still at A's end, nothing released.
    EXPECT_EQ(Read(slow, 40), m1);
    EXPECT_EQ(oldestChunk, a);
    // Leaving A releases it and resumes the flow.
    EXPECT_EQ(Read(slow, 40), m2);
    EXPECT_EQ(oldestChunk, b);
    EXPECT_EQ(a->full, 0);
    EXPECT_EQ(a->end, a->start);
    EXPECT_EQ(gFlowRequests, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(flowPaused, 0);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{FlowResumed});

    // Writing goes on into the released A, which is the last free chunk again.
    Bytes m5 = Message(40, 1, 2, 5);
    ASSERT_EQ(Append(m5), 40);
    EXPECT_EQ(writeChunk, a);
    EXPECT_EQ(flowPaused, 1);
    Bytes both = m3;
    both.insert(both.end(), m5.begin(), m5.end());
    EXPECT_EQ(Read(slow, 80), both);  // releases B (resuming), C stays held by the fast reader
    EXPECT_EQ(oldestChunk, c);
    EXPECT_EQ(gFlowRequests, (std::vector<uint32_t>{0, 1, 0, 1}));
}

TEST_F(HostStore, PauseFailureStoresTheMessageAllTheSame) {
    AttachFlowProcessor();
    gPauseResults = {-1};
    ASSERT_TRUE(StoreCreate());
    ASSERT_EQ(Append(Message(40, 1, 2, 1)), 40);
    ASSERT_EQ(Append(Message(40, 1, 2, 2)), 40);
    EXPECT_EQ(Append(Message(40, 1, 2, 3)), 40);
    EXPECT_EQ(gFlowRequests, std::vector<uint32_t>{0});
    EXPECT_EQ(flowPaused, 0);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{PauseFailed});
}

// A failed resume still hands out the bytes read so far and keeps the flow
// marked paused, so the next release asks again.
TEST_F(HostStore, FailedResumeReturnsTheBytesAndRetriesAtTheNextRelease) {
    AttachFlowProcessor();
    gResumeResults = {-1, 0};
    InputChannel reader{};
    AddReader(reader);
    ASSERT_TRUE(StoreCreate());
    Bytes m1 = Message(40, 1, 2, 1), m2 = Message(40, 1, 2, 2), m3 = Message(40, 1, 2, 3);
    ASSERT_EQ(Append(m1), 40);
    ASSERT_EQ(Append(m2), 40);
    ASSERT_EQ(Append(m3), 40);
    ASSERT_EQ(flowPaused, 1);
    DrainErrorCodes();

    EXPECT_EQ(Read(reader, 120), m1);
    EXPECT_EQ(reader.storePos, writeChunk->next->next->start);  // B
    EXPECT_EQ(flowPaused, 1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{ResumeFailed});

    Bytes rest = m2;
    rest.insert(rest.end(), m3.begin(), m3.end());
    EXPECT_EQ(Read(reader, 80), rest);
    EXPECT_EQ(flowPaused, 0);
    EXPECT_EQ(gFlowRequests, (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{FlowResumed});
}

// Losses in a row while every chunk is full never put a later message out of
// order or behind the readers: everything stored is read back as it came.
TEST_F(HostStore, LossesInARowKeepArrivalOrder) {
    for (int losses : {2, 3}) {
        SCOPED_TRACE(losses);
        InputChannel reader{};
        AddReader(reader);
        ASSERT_TRUE(StoreCreate());
        Bytes expected;
        uint8_t tag = 0;
        auto append = [&](uint32_t length) {
            Bytes m = Message(length, 1, 2, ++tag);
            int32_t r = Append(m);
            if (r == static_cast<int32_t>(length)) expected.insert(expected.end(), m.begin(), m.end());
            return r;
        };
        ASSERT_EQ(append(40), 40);
        ASSERT_EQ(append(40), 40);
        ASSERT_EQ(append(40), 40);
        for (int i = 0; i < losses; ++i) EXPECT_EQ(append(40), -1);
        // A small message still fits behind the last one stored.
        EXPECT_EQ(append(8), 8);

        Bytes seen = Read(reader, 41);  // leaves A: released
        EXPECT_EQ(append(40), 40);      // into A
        EXPECT_EQ(append(40), -1);      // B still held
        Bytes next = Read(reader, 1000);
        seen.insert(seen.end(), next.begin(), next.end());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(append(40), 40);
            next = Read(reader, 1000);
            seen.insert(seen.end(), next.begin(), next.end());
        }
        EXPECT_EQ(seen, expected);

        StoreDestroy();
        ListRemove(InputRegistry, &reader);
        DrainErrorCodes();
    }
}

// Allocation seam: counts the storage allocations and fails chosen ones.
std::vector<size_t> gLargeRequests;
std::set<void *> gOutstanding;
size_t gFailAbove = SIZE_MAX;
size_t gFailLargeCall = 0;  // 1-based number of the large allocation to fail; 0 = none

void *CountingAllocate(size_t n) {
    if (n >= 128) {
        gLargeRequests.push_back(n);
        if (n > gFailAbove || gLargeRequests.size() == gFailLargeCall) return nullptr;
    }
    void *p = kDefaultPlatform.allocate(n);
    gOutstanding.insert(p);
    return p;
}

void CountingRelease(void *p) {
    gOutstanding.erase(p);
    kDefaultPlatform.release(p);
}

class HostStoreAllocation : public HostStore {
protected:
    void SetUp() override {
        HostStore::SetUp();
        chunkSize = 250000;
        gPlatform.allocate = CountingAllocate;
        gPlatform.release = CountingRelease;
    }
    void TearDown() override { gPlatform = kDefaultPlatform; }
};

// Each chunk asks for its storage, then for its chains (a 32-bit word per 8
// bytes of storage) and the table of where each pair first appears.
TEST_F(HostStoreAllocation, FailedBuildHalvesTheChunkSizeAndFreesTheAttempt) {
    const size_t firsts = kFirstOfPairSlots * sizeof(FirstOfPair);
    gFailLargeCall = 7;  // the third chunk's storage in the first attempt
    ASSERT_TRUE(StoreCreate());
    EXPECT_EQ(chunkSize, 125000u);
    EXPECT_EQ(gLargeRequests, (std::vector<size_t>{250000, 125004, firsts, 250000, 125004, firsts, 250000, 125000,
                                                   62504, firsts, 125000, 62504, firsts, 125000, 62504, firsts}));
    EXPECT_EQ(writeChunk->end, writeChunk->start);
    StoreDestroy();
    EXPECT_TRUE(gOutstanding.empty());

    // The reduced size stays for the next build.
    gLargeRequests.clear();
    gFailLargeCall = 0;
    ASSERT_TRUE(StoreCreate());
    EXPECT_EQ(chunkSize, 125000u);
    EXPECT_EQ(gLargeRequests, (std::vector<size_t>{125000, 62504, firsts, 125000, 62504, firsts, 125000, 62504, firsts}));
}

// Chains that cannot be had cost the chunk only its speed of reading: the
// build succeeds and the chunk stores and gives back its messages.
TEST_F(HostStoreAllocation, ChunkWithoutChainsStillStores) {
    gFailLargeCall = 2;  // the first chunk's chains
    ASSERT_TRUE(StoreCreate());
    EXPECT_EQ(chunkSize, 250000u);
    EXPECT_EQ(writeChunk->links, nullptr);
    EXPECT_NE(writeChunk->next->links, nullptr);
    ASSERT_EQ(Append(Message(20, 1, 2, 0)), 20);
    ASSERT_EQ(Append(Message(20, 1, 2, 1)), 20);
    EXPECT_EQ(StoreChainNext(writeChunk->start, StoreGenerationAt(writeChunk->start)), nullptr);
    StoreDestroy();
    EXPECT_TRUE(gOutstanding.empty());
}

TEST_F(HostStoreAllocation, BuildGivesUpAfterTenAttempts) {
    gFailAbove = 127;
    EXPECT_FALSE(StoreCreate());
    EXPECT_FALSE(StoreExists());
    std::vector<size_t> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(250000u >> i);
    EXPECT_EQ(gLargeRequests, expected);
    EXPECT_EQ(chunkSize, 250000u >> 10);
    EXPECT_TRUE(gOutstanding.empty());
}

// Each message links to the next one of its channel address and ProcID in
// its chunk; a retag keeps the links, a release ends them.
TEST_F(HostStore, ChainsLinkTheMessagesOfOneAddressAndProcessor) {
    chunkSize = 250000;
    ASSERT_TRUE(StoreCreate());
    const Bytes messages[] = {Message(20, 1, 0x10, 0), Message(12, 1, 0x20, 1), Message(16, 2, 0x10, 2),
                              Message(24, 1, 0x10, 3), Message(9, 1, 0x20, 4)};
    std::vector<const uint8_t *> at;
    for (const Bytes &m : messages) {
        at.push_back(writeChunk->end);
        ASSERT_EQ(Append(m), static_cast<int32_t>(m.size()));
    }
    uint32_t generation = StoreGenerationAt(at[0]);
    EXPECT_EQ(StoreChainNext(at[0], generation), at[3]);
    EXPECT_EQ(StoreChainNext(at[1], generation), at[4]);
    EXPECT_EQ(StoreChainNext(at[2], generation), nullptr);
    EXPECT_EQ(StoreChainNext(at[3], generation), nullptr);  // the last of its pair so far
    EXPECT_EQ(StoreChainNext(at[0], generation + 1), nullptr);
    StoreRetagProcessor(1);
    EXPECT_EQ(StoreChainNext(at[0], generation), at[3]);

    // Where each pair first appears: from the chunk's start, past it (not
    // known), and for a pair the chunk does not hold (its end).
    EXPECT_EQ(StoreFirstOfPair(writeChunk, 0x20, 1, writeChunk->start), at[1]);
    EXPECT_EQ(StoreFirstOfPair(writeChunk, 0x10, 2, at[1]), at[2]);
    EXPECT_EQ(StoreFirstOfPair(writeChunk, 0x10, 1, at[1]), nullptr);
    EXPECT_EQ(StoreFirstOfPair(writeChunk, 0x40, 1, writeChunk->start), writeChunk->end);

    // The chunk goes back and is written again: the old generation leads nowhere.
    InputChannel reader{};
    while (Append(Message(1000, 3, 0x30, 5)) > 0 && writeChunk == oldestChunk) {
    }
    ASSERT_NE(writeChunk, oldestChunk);
    int32_t past = static_cast<int32_t>(oldestChunk->end - oldestChunk->start) + 1;  // one byte into the next
    EXPECT_EQ(StoreRead(&reader.storePos, nullptr, past), past);
    EXPECT_NE(StoreGenerationAt(at[0]), generation);
    EXPECT_EQ(StoreChainNext(at[0], generation), nullptr);
}

TEST_F(HostStore, RetagMarksOnlyTheProcessorsMessages) {
    ASSERT_TRUE(StoreCreate());
    ASSERT_EQ(Append(Message(20, 1, 2, 0)), 20);
    ASSERT_EQ(Append(Message(12, 2, 2, 0)), 12);
    ASSERT_EQ(Append(Message(40, 1, 3, 0)), 40);  // into the second chunk
    StoreChunk *a = oldestChunk, *b = a->next;
    ASSERT_EQ(writeChunk, b);

    StoreRetagProcessor(1);
    EXPECT_EQ(LoadU16(a->start + 2), 65535);
    EXPECT_EQ(LoadU16(a->start), 20);
    EXPECT_EQ(LoadU16(a->start + 20 + 2), 2);
    EXPECT_EQ(LoadU16(b->start + 2), 65535);
    EXPECT_EQ(LoadU32(b->start + 4), 3u);
}

}  // namespace
}  // namespace kobu
