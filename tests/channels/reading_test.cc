// Reading and message navigation through the public interface: messages
// handed over by the simulated driver, read back by host channels in memory
// mode and in file mode.
#include "channels/reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "channel_fixture.h"
#include "channels/channel_registry.h"
#include "kobu.h"
#include "platform/platform.h"
#include "platform/shared_settings.h"
#include "sim_driver.h"

using namespace channel_fixture;

namespace {

constexpr uint32_t kChanA = 0x1000;
constexpr uint32_t kChanB = 0x2000;

class ReadingTest : public ChannelTest {
protected:
    // One enabled processor in memory mode.
    Proc MemoryProc() {
        Proc p = NewProc();
        UseMemoryMode();
        EXPECT_EQ(KOBU_Enable(p.hpid), 0);
        return p;
    }
    // One enabled processor recording to a fresh record file.
    Proc RecordingProc() {
        Proc p = NewProc();
        UseRecordFile(2);
        EXPECT_EQ(KOBU_Enable(p.hpid), 0);
        return p;
    }
};

TEST_F(ReadingTest, ReadCrossesMessageBoundaries) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    Send(p, kChanA, "0123456789");
    Send(p, kChanB, "skipped");
    Send(p, kChanA, "abcdefgh");
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 4, &rc), "0123");
    EXPECT_EQ(rc, 0);
    int32_t got = 0;
    EXPECT_EQ(ReadText(in, 10, &rc, &got), "456789abcd");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(In(in)->msgsRead, 1u);
    EXPECT_EQ(In(in)->msgNumber, 2u);
    ASSERT_NE(In(in)->current, nullptr);
    EXPECT_EQ(In(in)->current->readOffset, 4u);
    // Exactly the rest of the current message finishes it.
    EXPECT_EQ(ReadText(in, 4, &rc), "efgh");
    EXPECT_EQ(In(in)->current, nullptr);
    EXPECT_EQ(In(in)->msgsRead, 2u);
}

// Many messages of uneven sizes, pulled into the channel's ring whatever its
// free room holds, so that messages and headers straddle the ring's end:
// every byte arrives in order, and the queued byte count agrees with the
// queue at every step.
TEST_F(ReadingTest, MessagesStraddlingTheRingEndArriveIntact) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    std::string expected;
    for (int i = 0; i < 60; i++) {
        std::string payload(static_cast<size_t>((37 + i * 53) % 301), static_cast<char>('A' + i % 26));
        if (!payload.empty()) payload[0] = static_cast<char>('a' + i % 26);
        Send(p, kChanA, payload);
        if (i % 3 == 0) Send(p, kChanB, "skipped");
        expected += payload;
    }
    std::string received;
    int32_t rc = 0;
    while (received.size() < expected.size()) {
        int32_t n = static_cast<int32_t>(std::min<size_t>(77, expected.size() - received.size()));
        received += ReadText(in, n, &rc);
        ASSERT_EQ(rc, 0) << received.size();
        uint32_t queued = 0;
        for (void *e = kobu::ListFirst(In(in)->messages); e; e = kobu::ListNext(In(in)->messages, e)) {
            queued += static_cast<kobu::ChannelMessage *>(e)->length;
        }
        ASSERT_EQ(kobu::PendingBytes(in), static_cast<int32_t>(queued)) << received.size();
    }
    EXPECT_EQ(received, expected);
    int32_t got = -1;
    EXPECT_EQ(ReadText(in, 1, &rc, &got), "");
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(got, 0);
}

TEST_F(ReadingTest, ReadIsAllOrNothing) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    Send(p, kChanA, "abcde");
    Send(p, kChanA, "fghij");
    std::string buffer(12, '.');
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(in, 12, buffer.data(), &got), -6);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(buffer, std::string(12, '.'));
    // Part of the first message taken: the rest still counts as available.
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 2, &rc), "ab");
    EXPECT_EQ(KOBU_Read(in, 12, buffer.data(), &got), -6);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(ReadText(in, 8, &rc), "cdefghij");
    EXPECT_EQ(rc, 0);
    // Once the program has completed nothing more will come.
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_PGM_COMPLETED), 0);
    EXPECT_EQ(KOBU_Read(in, 1, buffer.data(), &got), -5);
    EXPECT_EQ(got, 0);
}

TEST_F(ReadingTest, ZeroByteReads) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    Send(p, kChanA, "");
    Send(p, kChanA, "xy");
    int32_t got = 5;
    // Nothing fetched yet: a 0-byte read does not fetch.
    EXPECT_EQ(KOBU_Read(in, 0, nullptr, &got), -1);
    EXPECT_EQ(got, 0);
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(count, 2u);
    // The empty message is consumed at once.
    EXPECT_EQ(KOBU_Read(in, 0, nullptr, &got), 0);
    EXPECT_EQ(In(in)->msgsRead, 1u);
    EXPECT_EQ(In(in)->current, nullptr);
    // The next one becomes current, nothing copied.
    EXPECT_EQ(KOBU_Read(in, 0, nullptr, &got), 0);
    ASSERT_NE(In(in)->current, nullptr);
    EXPECT_EQ(In(in)->current->readOffset, 0u);
    EXPECT_EQ(In(in)->msgNumber, 2u);
}

TEST_F(ReadingTest, BadArgumentsCopyNothing) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    void *out = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    Send(p, kChanA, "abcd");
    char buffer[8] = {};
    int32_t got = 5;
    EXPECT_EQ(KOBU_Read(nullptr, 1, buffer, &got), -3);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(KOBU_Read(out, 1, buffer, &got), -4);
    EXPECT_EQ(KOBU_Read(in, -1, buffer, &got), -1);
    EXPECT_EQ(KOBU_Read(in, 2, nullptr, &got), -1);
    EXPECT_EQ(KOBU_Read(in, 2, buffer, nullptr), -1);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(In(in)->msgNumber, 0u);

    // The navigation calls: handle, processor and kind first, then the pointer.
    uint32_t v = 0;
    for (void *channel : {static_cast<void *>(nullptr), out}) {
        int32_t expected = channel == nullptr ? -3 : -4;
        EXPECT_EQ(KOBU_GotoNextMsg(channel), expected);
        EXPECT_EQ(KOBU_GetMsgLength(channel, &v), expected);
        EXPECT_EQ(KOBU_GetMsgNumber(channel, &v), expected);
        EXPECT_EQ(KOBU_GetMsgChannel(channel, &v, &v), expected);
        EXPECT_EQ(KOBU_GetNumMsgs(channel, &v), expected);
        EXPECT_EQ(KOBU_SeekMessage(channel, 1), expected);
        EXPECT_EQ(KOBU_SeekData(channel, 0, 0), expected);
        EXPECT_EQ(KOBU_Rewind(channel), expected);
    }
    EXPECT_EQ(KOBU_GetMsgLength(in, nullptr), -1);
    EXPECT_EQ(KOBU_GetMsgNumber(in, nullptr), -1);
    EXPECT_EQ(KOBU_GetMsgChannel(in, nullptr, &v), -1);
    EXPECT_EQ(KOBU_GetMsgChannel(in, &v, nullptr), -1);
    EXPECT_EQ(KOBU_GetNumMsgs(in, nullptr), -1);
    EXPECT_EQ(KOBU_SeekData(in, 0, 0), -10);
    EXPECT_EQ(KOBU_Rewind(in), -10);
    EXPECT_EQ(KOBU_ResetChannel(nullptr), -3);
    uint32_t bogus[12] = {7, 0, p.id};
    EXPECT_EQ(KOBU_ResetChannel(bogus), -4);

    // A processor that is no longer registered.
    SimUnregister(p.sim);
    EXPECT_EQ(KOBU_Read(in, 1, buffer, &got), -3);
    EXPECT_EQ(KOBU_GetMsgNumber(in, &v), -3);
    EXPECT_EQ(KOBU_ResetChannel(in), -3);
}

TEST_F(ReadingTest, NavigationInMemoryMode) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    uint32_t length = 0;
    EXPECT_EQ(KOBU_GetMsgLength(in, &length), -6);
    EXPECT_EQ(length, 0xFFFFFFFFu);
    Send(p, kChanA, "one");
    Send(p, kChanA, "second");
    Send(p, kChanA, "third!!");
    uint32_t number = 0;
    ASSERT_EQ(KOBU_GetMsgNumber(in, &number), 0);
    EXPECT_EQ(number, 1u);
    ASSERT_EQ(KOBU_GetMsgLength(in, &length), 0);
    EXPECT_EQ(length, 3u);
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 2, &rc), "on");
    // Seeking the current message rewinds it.
    ASSERT_EQ(KOBU_SeekMessage(in, 1), 0);
    EXPECT_EQ(ReadText(in, 2, &rc), "on");
    // Dropped even when partly read.
    ASSERT_EQ(KOBU_GotoNextMsg(in), 0);
    ASSERT_EQ(KOBU_GetMsgLength(in, &length), 0);
    EXPECT_EQ(length, 6u);
    ASSERT_EQ(KOBU_SeekMessage(in, 3), 0);
    ASSERT_EQ(KOBU_GetMsgNumber(in, &number), 0);
    EXPECT_EQ(number, 3u);
    // The store cannot be read backwards.
    EXPECT_EQ(KOBU_SeekMessage(in, 2), -1);
    EXPECT_EQ(KOBU_SeekMessage(in, 0), -1);
    EXPECT_EQ(ReadText(in, 7, &rc), "third!!");
    // Message 3 is read to its end: seeking it is going back too.
    EXPECT_EQ(KOBU_SeekMessage(in, 3), -1);
    EXPECT_EQ(KOBU_SeekMessage(in, 5), -6);
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(count, 3u);
    // A reset starts again at the oldest chunk.
    ASSERT_EQ(KOBU_ResetChannel(in), 0);
    EXPECT_EQ(ReadText(in, 3, &rc), "one");
}

TEST_F(ReadingTest, QueueInfoMakesCurrentAndCountsTheRest) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    uint32_t queued = 9;
    uint32_t bytes = 9;
    EXPECT_EQ(kobu::ChannelQueueInfo(In(in), &queued, &bytes), -6);
    EXPECT_EQ(queued, 9u);
    Send(p, kChanA, "current");
    Send(p, kChanA, "abc");
    Send(p, kChanA, "de");
    ASSERT_EQ(kobu::ChannelQueueInfo(In(in), &queued, &bytes), 0);
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(bytes, 5u);
    ASSERT_NE(In(in)->current, nullptr);
    EXPECT_EQ(In(in)->current->length, 7u);
}

TEST_F(ReadingTest, AllChannelSeesEveryChannelAndRetaggedMessages) {
    Proc p = NewProc();
    Proc q = NewProc();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_Enable(q.hpid), 0);
    Send(p, kChanA, "p-a");
    Send(q, kChanB, "q-b");
    // The reset of q retags its stored messages to 65535.
    ASSERT_EQ(KOBU_OnEvent(q.hpid, KOBU_EVENT_RESET), 0);
    Send(q, kChanB, "q-b2");
    void *all = Open(p, KOBU_CHANNEL_INPUT, "ALL", 0);
    void *qb = Open(q, KOBU_CHANNEL_INPUT, "qb", kChanB);
    struct Expected {
        uint32_t address;
        const char *text;
    };
    for (Expected e : {Expected{kChanA, "p-a"}, Expected{kChanB, "q-b"}, Expected{kChanB, "q-b2"}}) {
        uint32_t first = 9;
        uint32_t address = 0;
        ASSERT_EQ(KOBU_GetMsgChannel(all, &first, &address), 0);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(address, e.address);
        uint32_t length = 0;
        ASSERT_EQ(KOBU_GetMsgLength(all, &length), 0);
        int32_t rc = 0;
        EXPECT_EQ(ReadText(all, static_cast<int32_t>(length), &rc), e.text);
    }
    uint32_t first = 0;
    uint32_t address = 0;
    EXPECT_EQ(KOBU_GetMsgChannel(all, &first, &address), -6);
    EXPECT_EQ(address, 0xFFFFFFFFu);
    // q's own channel no longer meets its messages from before the reset.
    int32_t rc = 0;
    EXPECT_EQ(ReadText(qb, 4, &rc), "q-b2");
}

TEST_F(ReadingTest, RecordedFileIsReadAndNavigated) {
    Proc p = RecordingProc();
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    Send(p, kChanA, "first");
    Send(p, kChanB, "other");
    Send(p, kChanA, "second");
    // Opened while the program runs: it starts at the beginning of the file.
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 5, &rc), "first");
    EXPECT_EQ(ReadText(in, 6, &rc), "second");
    // Going back rereads the file from its start.
    ASSERT_EQ(KOBU_SeekMessage(in, 1), 0);
    EXPECT_EQ(ReadText(in, 5, &rc), "first");
    ASSERT_EQ(KOBU_SeekMessage(in, 2), 0);
    EXPECT_EQ(ReadText(in, 6, &rc), "second");
    ASSERT_EQ(KOBU_SeekMessage(in, 2), 0);  // read to its end: read again
    EXPECT_EQ(ReadText(in, 6, &rc), "second");
    ASSERT_EQ(KOBU_Rewind(in), 0);
    EXPECT_EQ(ReadText(in, 11, &rc), "firstsecond");
    // Recording goes on: more may come.
    char buffer[4];
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(in, 4, buffer, &got), -6);
    EXPECT_EQ(got, 0);
    Send(p, kChanA, "late");
    EXPECT_EQ(ReadText(in, 4, &rc), "late");
}

// Reads of whole messages of a record file, one by one, are copied from the
// channel's ring straight into the host's buffer, past the messages of other
// channels, with the file read into the ring in large pieces: once the ring
// has grown, they allocate nothing.
TEST_F(ReadingTest, PlaybackReadsOfWholeMessagesAllocateNothing) {
    Proc p = RecordingProc();
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    auto payload = [](int i) { return std::to_string(i) + std::string(static_cast<size_t>(i % 700), 'x'); };
    for (int i = 0; i < 400; ++i) {
        Send(p, kChanA, payload(i));
        Send(p, kChanB, "other");
    }
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    int32_t rc = 0;
    ASSERT_EQ(ReadText(in, static_cast<int32_t>(payload(0).size()), &rc), payload(0));
    FailAllocation(0);  // counts, never fails
    for (int i = 1; i < 400; ++i) {
        std::string text = ReadText(in, static_cast<int32_t>(payload(i).size()), &rc);
        ASSERT_EQ(text, payload(i)) << i;
    }
    EXPECT_EQ(allocations, 0);
    StopFailing();
    EXPECT_EQ(In(in)->msgNumber, 400u);
    EXPECT_EQ(In(in)->msgsRead, 400u);
    char buffer[4];
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(in, 4, buffer, &got), -6);
}

// In file mode every channel reads the one record file and keeps only the
// messages of its own processor and address; "ALL" keeps every one of them.
TEST_F(ReadingTest, RecordFileIsSharedAndPickedApartPerChannel) {
    Proc p = NewProc();
    Proc q = NewProc();
    UseRecordFile(2);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_Enable(q.hpid), 0);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    ASSERT_EQ(KOBU_OnEvent(q.hpid, KOBU_EVENT_RUNNING), 0);
    Send(p, kChanA, "p-one");
    Send(q, kChanA, "q-one");
    Send(p, kChanB, "p-b");
    Send(p, kChanA, "p-two!");
    void *pa = Open(p, KOBU_CHANNEL_INPUT, "pa", kChanA);
    void *qa = Open(q, KOBU_CHANNEL_INPUT, "qa", kChanA);
    void *all = Open(p, KOBU_CHANNEL_INPUT, "ALL", 0);
    struct Expected {
        void *channel;
        uint32_t number;
        uint32_t address;
        const char *text;
    } expected[] = {
        {pa, 1, kChanA, "p-one"}, {pa, 2, kChanA, "p-two!"}, {qa, 1, kChanA, "q-one"},
        {all, 1, kChanA, "p-one"}, {all, 2, kChanA, "q-one"}, {all, 3, kChanB, "p-b"}, {all, 4, kChanA, "p-two!"},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.text);
        uint32_t number = 0, length = 0, first = 9, address = 0;
        ASSERT_EQ(KOBU_GetMsgNumber(e.channel, &number), 0);
        EXPECT_EQ(number, e.number);
        ASSERT_EQ(KOBU_GetMsgLength(e.channel, &length), 0);
        EXPECT_EQ(length, std::strlen(e.text));
        ASSERT_EQ(KOBU_GetMsgChannel(e.channel, &first, &address), 0);
        EXPECT_EQ(address, e.address);
        int32_t rc = 0;
        EXPECT_EQ(ReadText(e.channel, static_cast<int32_t>(length), &rc), e.text);
    }
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(all, &count), 0);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(KOBU_GetNumMsgs(qa, &count), 0);
    EXPECT_EQ(count, 1u);
}

TEST_F(ReadingTest, NewChannelSkipsWhatWasRecordedBeforeTheTargetRan) {
    Proc p = NewProc();
    Proc q = NewProc();
    UseRecordFile(2);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    Send(p, kChanA, "old");
    void *fresh = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    // q is running: an "ALL" channel starts at the beginning.
    ASSERT_EQ(KOBU_OnEvent(q.hpid, KOBU_EVENT_RUNNING), 0);
    void *all = Open(p, KOBU_CHANNEL_INPUT, "ALL", 0);
    // Only q running: p's own channel still skips.
    void *fresh2 = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    Send(p, kChanA, "new");
    int32_t rc = 0;
    EXPECT_EQ(ReadText(fresh, 3, &rc), "new");
    EXPECT_EQ(ReadText(fresh2, 3, &rc), "new");
    EXPECT_EQ(ReadText(all, 3, &rc), "old");
    // Flushing discards everything received so far.
    Send(p, kChanA, "newer");
    ASSERT_EQ(KOBU_Flush(all), 0);
    char buffer[4];
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(all, 1, buffer, &got), -6);
    Send(p, kChanA, "last");
    EXPECT_EQ(ReadText(all, 4, &rc), "last");
}

// The first version-word read since load refuses a word other than 2; the
// channel's handle goes back to the word, so the next fetch reads the word
// again (now accepted) rather than taking the first message's bytes for it.
TEST_F(ReadingTest, RefusedVersionWordIsReadAgainNotTheMessageAfterIt) {
    Proc p = NewProc();
    UseRecordFile(1);  // append: the existing content stays and no version word is written
    std::vector<uint8_t> file = {7, 0, 0, 0};
    for (const char *text : {"first", "second"}) {  // MessageHeader, then the payload
        uint8_t count = static_cast<uint8_t>(8 + std::strlen(text));
        uint8_t header[8] = {count, 0, static_cast<uint8_t>(p.id), static_cast<uint8_t>(p.id >> 8), 0x00, 0x10, 0, 0};
        file.insert(file.end(), header, header + 8);
        file.insert(file.end(), text, text + std::strlen(text));
    }
    FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);  // the channel starts at the beginning
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);

    char buffer[8];
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(in, 5, buffer, &got), -6);
    EXPECT_EQ(In(in)->headerState, -3);
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 5, &rc), "first");
    EXPECT_EQ(In(in)->headerState, 4);
    EXPECT_EQ(ReadText(in, 6, &rc), "second");
}

TEST_F(ReadingTest, PlaybackEndsWithNoMore) {
    Proc p = RecordingProc();
    Send(p, kChanA, "one");
    Send(p, kChanA, "two");
    ASSERT_EQ(KOBU_Disable(p.hpid), 0);
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path_.c_str(), -1, 0, 0), 0);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 6, &rc), "onetwo");
    char buffer[4];
    int32_t got = 0;
    EXPECT_EQ(KOBU_Read(in, 1, buffer, &got), -5);
    uint32_t length = 0;
    EXPECT_EQ(KOBU_GetMsgLength(in, &length), -5);
    ASSERT_EQ(KOBU_Rewind(in), 0);
    EXPECT_EQ(ReadText(in, 3, &rc), "one");
}

TEST_F(ReadingTest, FlushInMemoryModeDiscardsReceived) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    Send(p, kChanA, "gone");
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    Send(p, kChanA, "gone too");
    ASSERT_EQ(KOBU_Flush(in), 0);
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(count, 0u);
    Send(p, kChanA, "kept");
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 4, &rc), "kept");
}

// The store's flow control driven by traffic: the data flow is paused when
// writing reaches the last free chunk, messages are lost once every chunk is
// full, the fast reader frees nothing, and the slow reader's leaving the
// oldest chunk resumes the flow. Both readers see the same stored messages in
// arrival order, those sent after the resume included.
TEST_F(ReadingTest, FlowControlCycleWithASlowReader) {
    Proc p = MemoryProc();
    ASSERT_EQ(SimConnectLink(p.sim), 0);
    void *fast = Open(p, KOBU_CHANNEL_INPUT, "fast", kChanA);
    void *slow = Open(p, KOBU_CHANNEL_INPUT, "slow", kChanA);
    auto payload = [](int i) {
        std::string text = std::to_string(i);
        return text + std::string(1000 - text.size(), '.');
    };
    auto readAll = [](void *channel, std::vector<int> *seen) {
        int32_t rc = 0;
        uint32_t length = 0;
        while (KOBU_GetMsgLength(channel, &length) == 0) {
            std::string text = ReadText(channel, static_cast<int32_t>(length), &rc);
            if (rc != 0) return;
            seen->push_back(std::stoi(text));
        }
    };
    int sent = 0;
    while (KOBU_IsFlowHalted() == 0 && sent < 2000) Send(p, kChanA, payload(sent++));
    ASSERT_EQ(KOBU_IsFlowHalted(), 1);
    EXPECT_EQ(p.sim->pauseCount, 1u);
    const int pausedAt = sent;
    // More than the last chunk holds: the buffer of a lost message is refused.
    KOBU_SetAlertHandler([](const char *, const char *, void *) {}, nullptr);
    int refused = 0;
    for (int i = 0; i < pausedAt; ++i) {
        std::string text = payload(sent++);
        std::vector<uint8_t> framed = SimFramedMessage(SimCurrentLayout(p.sim), p.id, kChanA, text.data(), text.size());
        if (!SimProcessBuffer(p.sim, framed)) ++refused;
    }

    std::vector<int> fastSeen, slowSeen;
    readAll(fast, &fastSeen);
    ASSERT_FALSE(fastSeen.empty());
    const int stored = static_cast<int>(fastSeen.size());
    EXPECT_EQ(stored, sent - refused);  // every message not refused was stored
    EXPECT_GT(refused, 0);
    EXPECT_EQ(fastSeen.back(), stored - 1);
    EXPECT_EQ(KOBU_IsFlowHalted(), 1);  // the slow reader still holds the oldest chunk
    EXPECT_EQ(p.sim->resumeCount, 0u);

    // The slow reader takes its first message; when it leaves the oldest chunk the flow resumes.
    readAll(slow, &slowSeen);
    EXPECT_EQ(KOBU_IsFlowHalted(), 0);
    EXPECT_EQ(p.sim->resumeCount, 1u);
    EXPECT_EQ(slowSeen, fastSeen);

    for (int i = 0; i < 10; ++i) Send(p, kChanA, payload(sent++));
    std::vector<int> later;
    readAll(fast, &later);
    readAll(slow, &slowSeen);
    ASSERT_EQ(later.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(later[i], sent - 10 + i);
    fastSeen.insert(fastSeen.end(), later.begin(), later.end());
    EXPECT_EQ(slowSeen, fastSeen);
}

// One READ record at every exit, with BytesRead and the result at that exit
// and a dump of the bytes read; the query read of 0x7FFFFFFF bytes is silent.
TEST_F(ReadingTest, ReadIsTracedOnceAtEveryExitButTheQuery) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    void *out = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    Send(p, kChanA, "abc");
    StartTraceCapture(KOBU_TRACE_READ);
    char buffer[8] = {'.', '.', '.', '.', '.', '.', '.', '.'};
    int32_t got = 0;
    const std::string b = HexOf(buffer), g = HexOf(&got);
    auto line = [&](const void *id, uint32_t chan, int32_t n, int32_t bytesRead, const char *returned) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "KOBU_Read: id: %s ChanAddr:0x%x NumBytes:%d\n\t\tpDisplayBuffer:%s pBytesRead:%s "
                      "BytesRead:%d\n\t\tReturned:%s \n",
                      HexOf(id).c_str(), chan, n, b.c_str(), g.c_str(), bytesRead, returned);
        return std::string(text);
    };

    EXPECT_EQ(KOBU_Read(in, 0x7FFFFFFF, buffer, &got), -6);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(TakeTrace(), "");
    EXPECT_EQ(KOBU_Read(nullptr, 0x7FFFFFFF, buffer, &got), -3);  // not the query exit: traced
    EXPECT_EQ(TakeTrace(), line(nullptr, 0, 0x7FFFFFFF, 0, "0xfffffffd"));
    EXPECT_EQ(KOBU_Read(out, 1, buffer, &got), -4);
    EXPECT_EQ(TakeTrace(), line(out, kChanA, 1, 0, "0xfffffffc"));
    EXPECT_EQ(KOBU_Read(in, -2, buffer, &got), -1);
    EXPECT_EQ(TakeTrace(), line(in, kChanA, -2, 0, "0xffffffff"));
    EXPECT_EQ(KOBU_Read(in, 4, buffer, &got), -6);
    // Nothing is copied; the dump shows the caller's buffer as it is.
    EXPECT_EQ(TakeTrace(), line(in, kChanA, 4, 3, "0xfffffffa") + "\t2e 2e 2e \n");
    EXPECT_EQ(KOBU_Read(in, 2, buffer, &got), 0);
    EXPECT_EQ(TakeTrace(), line(in, kChanA, 2, 2, "0x0") + "\t61 62 \n");
    StopTraceCapture();
}

// A read of the channel's next message, whole, is served straight from the
// store; every other read takes the way through the channel's queue, whose
// messages refer to the store. Both must leave the channel alike. Each case
// starts on a warmed channel (a message read through the queue made the
// record and list node that later ones reuse) and runs its steps: a send
// ('>' then the channel, A or B, then the payload) or a read of n bytes,
// checked against the result code, the bytes or BytesRead, the counters, the
// current message's read offset (-1 for none), the queued bytes and the
// allocations of the read.
struct LoneStep {
    const char *send;      // "A:text" / "B:text" sends; null reads
    int32_t n;             // bytes read
    int32_t rc;            // expected result
    const char *text;      // expected bytes on success
    int32_t got;           // expected BytesRead on failure
    uint32_t msgNumber;    // counters after the step
    uint32_t msgsRead;
    int32_t offset;        // current message's read offset, -1 for none
    int32_t pending;       // PendingBytes after the step
    int allocations;       // allocations of the read, -1 not checked
};
LoneStep Put(const char *send) { return LoneStep{send, 0, 0, "", 0, 0, 0, -1, 0, -1}; }
struct LoneCase {
    const char *name;
    bool allChannel;
    std::vector<LoneStep> steps;
};

class LoneMessageTest : public ReadingTest, public ::testing::WithParamInterface<LoneCase> {};

TEST_P(LoneMessageTest, EndsAsTheWayThroughTheQueue) {
    const LoneCase &c = GetParam();
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", c.allChannel ? 0xFFFFFFFFu : kChanA);
    Send(p, kChanA, "warm");
    int32_t rc = 0;
    ReadText(in, 5, &rc);  // more than there is: the message is queued
    ASSERT_EQ(rc, -6);
    ASSERT_EQ(ReadText(in, 2, &rc), "wa");
    ASSERT_EQ(ReadText(in, 2, &rc), "rm");
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const LoneStep &s = c.steps[i];
        SCOPED_TRACE(testing::Message() << c.name << " step " << i);
        if (s.send != nullptr) {
            Send(p, s.send[0] == 'A' ? kChanA : kChanB, s.send + 2);
            continue;
        }
        int32_t got = -99;
        FailAllocation(0);  // counts, never fails
        std::string text = ReadText(in, s.n, &rc, &got);
        int made = allocations;
        StopFailing();
        EXPECT_EQ(rc, s.rc);
        if (s.rc == 0) {
            EXPECT_EQ(text, s.text);
        } else {
            EXPECT_EQ(got, s.got);
        }
        EXPECT_EQ(In(in)->msgNumber, s.msgNumber + 1);  // the warm-up message counts too
        EXPECT_EQ(In(in)->msgsRead, s.msgsRead + 1);
        EXPECT_EQ(In(in)->current == nullptr ? -1 : static_cast<int32_t>(In(in)->current->readOffset), s.offset);
        EXPECT_EQ(kobu::PendingBytes(in), s.pending);
        if (s.allocations >= 0) {
            EXPECT_EQ(made, s.allocations);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, LoneMessageTest,
    ::testing::Values(
        LoneCase{"whole", false,
                 {Put("A:hello"), {nullptr, 5, 0, "hello", 0, 1, 1, -1, 0, 0}, {nullptr, 1, -6, "", 0, 1, 1, -1, 0, -1}}},
        LoneCase{"part, then the rest", false,
                 {Put("A:hello"), {nullptr, 2, 0, "he", 0, 1, 0, 2, 0, 0}, {nullptr, 3, 0, "llo", 0, 1, 1, -1, 0, 0}}},
        LoneCase{"more than it holds", false,
                 {Put("A:hello"), {nullptr, 8, -6, "", 5, 0, 0, -1, 5, 0}, {nullptr, 5, 0, "hello", 0, 1, 1, -1, 0, 0}}},
        LoneCase{"another channel's", false,
                 {Put("B:other"), {nullptr, 5, -6, "", 0, 0, 0, -1, 0, -1}, Put("A:mine!"),
                  {nullptr, 5, 0, "mine!", 0, 1, 1, -1, 0, 0}}},
        LoneCase{"another channel's before it", false,
                 {Put("B:other"), Put("A:mine!"), {nullptr, 5, 0, "mine!", 0, 1, 1, -1, 0, 0}}},
        LoneCase{"on the ALL channel", true,
                 {Put("B:other"), {nullptr, 5, 0, "other", 0, 1, 1, -1, 0, 0}}},
        LoneCase{"two waiting", false,
                 {Put("A:abc"), Put("A:defg"), {nullptr, 3, 0, "abc", 0, 1, 1, -1, 0, 0},
                  {nullptr, 4, 0, "defg", 0, 2, 2, -1, 0, 0}}},
        LoneCase{"empty, 0 bytes", false,
                 {Put("A:"), {nullptr, 0, -1, "", 0, 0, 0, -1, 0, 0}, {nullptr, 1, -6, "", 0, 0, 0, -1, 0, -1}}}),
    [](const ::testing::TestParamInfo<LoneCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Exact reads of a long run of messages of uneven sizes: most are the lone
// message of the store, read straight from it, while the reader's position
// passes the ends of chunks (where the way through the ring moves it on and
// releases the chunk it left). Every byte arrives, nothing is lost or paused.
TEST_F(ReadingTest, ExactReadsAcrossChunksCarryEveryByte) {
    Proc p = MemoryProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    int32_t rc = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string payload(static_cast<size_t>(1 + (i * 389) % 1013), static_cast<char>('a' + i % 26));
        Send(p, kChanA, payload);
        ASSERT_EQ(ReadText(in, static_cast<int32_t>(payload.size()), &rc), payload) << i;
    }
    EXPECT_EQ(In(in)->msgNumber, 4000u);
    EXPECT_EQ(In(in)->msgsRead, 4000u);
    EXPECT_EQ(KOBU_IsFlowHalted(), 0);
    EXPECT_EQ(KOBU_GetErrCount(), 0);
}

}  // namespace
