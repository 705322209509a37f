// Queued messages of memory mode refer to the store: they must outlive the
// chunk they were queued from (given back and written again), the store
// itself, and a ring that cannot grow to take them when the chunk goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_fixture.h"
#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "kobu.h"
#include "sim_driver.h"

using namespace channel_fixture;

namespace {

constexpr uint32_t kChanA = 0x1000;

// 1000-byte payloads that name their number, so a stale or overwritten one shows.
std::string Payload(int i) {
    std::string text = "#" + std::to_string(i) + ":";
    return text + std::string(1000 - text.size(), static_cast<char>('a' + i % 26));
}

class QueuedInStoreTest : public ChannelTest {
protected:
    void SetUp() override {
        p_ = NewProc();
        UseMemoryMode();
        ASSERT_EQ(KOBU_Enable(p_.hpid), 0);
        KOBU_SetAlertHandler([](const char *, const char *, void *) {}, nullptr);
        fast_ = Open(p_, KOBU_CHANNEL_INPUT, "fast", kChanA);
        slow_ = Open(p_, KOBU_CHANNEL_INPUT, "slow", kChanA);
    }

    void SendRange(int from, int to) {
        for (int i = from; i < to; ++i) Send(p_, kChanA, Payload(i));
    }

    // Reads n whole messages and checks that they are from, from + 1, ...
    void ExpectMessages(void *channel, int from, int n) {
        for (int i = from; i < from + n; ++i) {
            uint32_t length = 0;
            ASSERT_EQ(KOBU_GetMsgLength(channel, &length), 0) << i;
            int32_t rc = 0;
            ASSERT_EQ(ReadText(channel, static_cast<int32_t>(length), &rc), Payload(i)) << i;
        }
    }

    // Every message the channel can see is fetched into its queue.
    uint32_t QueueAll(void *channel) {
        uint32_t count = 0;
        EXPECT_EQ(KOBU_GetNumMsgs(channel, &count), 0);
        return count - In(channel)->msgNumber;
    }

    Proc p_;
    void *fast_ = nullptr;
    void *slow_ = nullptr;
};

// The slow channel queues 300 messages (past the first chunk's end); the fast
// one then reads them all and leaves the first chunk, which goes back and is
// written again. The slow channel's messages from it were moved out first,
// into its ring, growing it a few times rather than once per message.
TEST_F(QueuedInStoreTest, MessagesOutliveTheChunkTheyWereQueuedFrom) {
    SendRange(0, 300);
    ASSERT_EQ(QueueAll(slow_), 300u);
    kobu::StoreChunk *first = kobu::oldestChunk;
    FailAllocation(0);  // counts, never fails
    ExpectMessages(fast_, 0, 300);
    int madeByTheMove = allocations;
    StopFailing();
    EXPECT_NE(kobu::oldestChunk, first) << "the first chunk was not given back";
    EXPECT_LT(madeByTheMove, 20);
    EXPECT_GT(In(slow_)->ringHeld, 200u * 1000u);

    SendRange(300, 800);  // fills the rest of the store, the first chunk again included
    ExpectMessages(slow_, 0, 300);
    EXPECT_EQ(In(slow_)->ringHeld, 0u);
    ExpectMessages(slow_, 300, 500);
    ExpectMessages(fast_, 300, 500);
}

// A partly read current message moves with the queue and is read on from
// where it was.
TEST_F(QueuedInStoreTest, PartlyReadCurrentMessageMovesWhole) {
    SendRange(0, 260);
    ExpectMessages(slow_, 0, 1);
    int32_t rc = 0;
    ASSERT_EQ(ReadText(slow_, 10, &rc), Payload(1).substr(0, 10));
    ASSERT_EQ(QueueAll(slow_), 258u);
    ExpectMessages(fast_, 0, 260);
    ASSERT_GT(In(slow_)->ringHeld, 0u);
    SendRange(260, 760);
    ASSERT_EQ(ReadText(slow_, 990, &rc), Payload(1).substr(10));
    ExpectMessages(slow_, 2, 758);
}

// When every processor is disabled the store goes; the queued messages are
// copied out of it (and out of the ring) and read as before.
TEST_F(QueuedInStoreTest, QueuedMessagesOutliveTheStore) {
    SendRange(0, 300);
    ASSERT_EQ(QueueAll(slow_), 300u);
    ExpectMessages(fast_, 0, 300);  // the first chunk goes: part of the queue is in the ring
    ASSERT_GT(In(slow_)->ringHeld, 0u);
    ASSERT_EQ(KOBU_Disable(p_.hpid), 0);
    ASSERT_FALSE(kobu::StoreExists());
    EXPECT_EQ(In(slow_)->ringHeld, 0u);
    ExpectMessages(slow_, 0, 300);
}

// A ring that cannot grow keeps the chunk: nothing is given back, nothing
// overwritten; a later crossing gives it back once the payloads can move.
TEST_F(QueuedInStoreTest, ChunkStaysWhileItsMessagesCannotMove) {
    SendRange(0, 300);
    ASSERT_EQ(QueueAll(slow_), 300u);
    kobu::StoreChunk *first = kobu::oldestChunk;
    // Blocks of a kilobyte or more (a ring's storage) cannot be had; records
    // and list nodes can.
    kobu::gPlatform.allocate = [](size_t n) -> void * {
        return n >= 1024 ? nullptr : kobu::kDefaultPlatform.allocate(n);
    };
    ExpectMessages(fast_, 0, 300);
    StopFailing();
    EXPECT_EQ(kobu::oldestChunk, first);
    EXPECT_LE(In(slow_)->ringHeld, 1000u);  // what fitted the ring as it was

    SendRange(300, 560);  // the fast reader crosses into the third chunk below
    ExpectMessages(fast_, 300, 260);
    EXPECT_NE(kobu::oldestChunk, first);
    EXPECT_GT(In(slow_)->ringHeld, 0u);
    ExpectMessages(slow_, 0, 560);
}

// Reads of many messages at once, ending inside one, are copied from the
// store directly across chunk ends, past another channel's messages; the
// chunks left go back (the flow paused by the full store resumes), and no
// read allocates for its messages.
TEST_F(QueuedInStoreTest, LargeReadsCopyAcrossChunksAndReleaseThem) {
    ASSERT_EQ(SimConnectLink(p_.sim), 0);
    ASSERT_EQ(KOBU_CloseChannel(slow_), 0);
    std::string expected;
    for (int i = 0; i < 700; ++i) {
        Send(p_, kChanA + 0x100, "other");
        Send(p_, kChanA, Payload(i));
        expected += Payload(i);
    }
    ASSERT_EQ(KOBU_IsFlowHalted(), 1);
    std::string got;
    int32_t rc = 0;
    ASSERT_EQ(ReadText(fast_, 1, &rc), expected.substr(0, 1));  // warms the record of a message read in part
    got += expected.substr(0, 1);
    FailAllocation(0);  // counts, never fails
    while (got.size() + 7777 <= expected.size()) {
        std::string part = ReadText(fast_, 7777, &rc);
        ASSERT_EQ(rc, 0) << got.size();
        got += part;
    }
    EXPECT_LE(allocations, 1);  // the queued report that the flow resumed
    StopFailing();
    int32_t rest = static_cast<int32_t>(expected.size() - got.size());
    int32_t available = 0;
    EXPECT_EQ(KOBU_Read(fast_, rest + 1, nullptr, &available), -1);  // null buffer
    std::vector<char> tail(static_cast<size_t>(rest) + 1, '.');
    EXPECT_EQ(KOBU_Read(fast_, rest + 1, tail.data(), &available), -6);
    EXPECT_EQ(available, rest);
    EXPECT_EQ(tail.back(), '.');
    got += ReadText(fast_, rest, &rc);
    EXPECT_TRUE(got == expected) << "the bytes differ";
    EXPECT_EQ(KOBU_IsFlowHalted(), 0);
    EXPECT_EQ(p_.sim->resumeCount, 1u);
    EXPECT_EQ(In(fast_)->msgNumber, 700u);
    EXPECT_EQ(In(fast_)->msgsRead, 700u);
}

}  // namespace
