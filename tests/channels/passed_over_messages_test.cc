// Messages a channel's fetch must get past: those of processors that are not
// live (unregistered since, or absent from a played-back session), which are
// skipped like another channel's, and messages longer than the channel's
// ring (a record file made with a larger main buffer), which grow the ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "kobu.h"
#include "sim_driver.h"

using namespace channel_fixture;

namespace {

constexpr uint32_t kChan = 0x1000;
constexpr uint32_t kAll = 0xFFFFFFFFu;

class PassedOver : public ChannelTest {
protected:
    // A record file of version 2 holding the given framed messages.
    void WriteRecording(const std::vector<std::vector<uint8_t>> &messages) {
        std::vector<uint8_t> file = {2, 0, 0, 0};
        for (const std::vector<uint8_t> &m : messages) file.insert(file.end(), m.begin(), m.end());
        FILE *f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }

    // A framed message as the record file holds it; count overrides the
    // header's count when non-zero.
    static std::vector<uint8_t> Framed(uint32_t pid, uint32_t chan, const std::string &payload, uint32_t count = 0) {
        uint32_t n = count != 0 ? count : static_cast<uint32_t>(payload.size() + 8);
        std::vector<uint8_t> m = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(pid),
                                  static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(chan),
                                  static_cast<uint8_t>(chan >> 8), static_cast<uint8_t>(chan >> 16),
                                  static_cast<uint8_t>(chan >> 24)};
        m.insert(m.end(), payload.begin(), payload.end());
        return m;
    }

    // Every whole message the channel hands out, until a fetch fails; its
    // code goes to *rc.
    static std::vector<std::string> ReadAll(void *channel, int32_t *rc) {
        std::vector<std::string> texts;
        uint32_t length = 0;
        while ((*rc = KOBU_GetMsgLength(channel, &length)) == 0) {
            texts.push_back(ReadText(channel, static_cast<int32_t>(length), rc));
            if (*rc != 0) break;
        }
        return texts;
    }
};

struct LiveCase {
    const char *name;
    uint32_t address;  // the channel's address: kChan or "ALL"
    bool lone;         // the stranger's message is the only one waiting
};

class StrangerInMemory : public PassedOver, public ::testing::WithParamInterface<LiveCase> {};

// Memory mode: q sends once and is unregistered; p's channel reads past q's
// message, on its own address and on "ALL", whether or not more follow.
TEST_P(StrangerInMemory, MessageOfAnUnregisteredProcessorIsPassedOver) {
    const LiveCase &c = GetParam();
    Proc p = NewProc();
    Proc q = NewProc();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_Enable(q.hpid), 0);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", c.address);
    Send(p, kChan, "warm");
    int32_t rc = 0;
    ASSERT_EQ(ReadText(in, 4, &rc), "warm");
    Send(q, kChan, "from q");
    if (!c.lone) Send(p, kChan, "from p");
    SimUnregister(q.sim);
    uint32_t length = 0;
    if (c.lone) {
        EXPECT_EQ(KOBU_GetMsgLength(in, &length), -6);  // nothing of p's yet
        Send(p, kChan, "from p");
    }
    EXPECT_EQ(ReadText(in, 6, &rc), "from p");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(KOBU_GetMsgLength(in, &length), -6);
    EXPECT_EQ(In(in)->msgNumber, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrangerInMemory,
                         ::testing::Values(LiveCase{"OwnAddress", kChan, false}, LiveCase{"All", kAll, false},
                                           LiveCase{"OwnAddressLone", kChan, true}, LiveCase{"AllLone", kAll, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The store keeps flowing: a stranger's message in the oldest chunk no longer
// holds the reader there, so the live processor's 800 messages of 200 bytes
// (many times the store) are all read, each as it comes, with no error.
TEST_F(PassedOver, UnregisteredProcessorsMessageDoesNotStopTheStore) {
    Proc p = NewProc();
    Proc q = NewProc();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_Enable(q.hpid), 0);
    ASSERT_EQ(SimConnectLink(p.sim), 0);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChan);
    Send(q, kChan, "once");
    SimUnregister(q.sim);
    for (int i = 0; i < 800; ++i) {
        std::string text = std::to_string(i);
        text += std::string(200 - text.size(), '.');
        Send(p, kChan, text);
        int32_t rc = 0;
        ASSERT_EQ(ReadText(in, 200, &rc), text) << "message " << i;
    }
    EXPECT_EQ(KOBU_TestErr(), 0);
}

// A played-back file of processors 1 and 7 with only processor 1 registered:
// its "ALL" and per-address channels read processor 1's messages, and
// ResetChannel starts them over with the same result.
TEST_F(PassedOver, PlayedBackMessagesOfAnAbsentProcessorArePassedOver) {
    Proc p = NewProc();
    ASSERT_EQ(p.id, 1u);
    UseRecordFile(0);
    WriteRecording({Framed(7, kChan, "seven-a"), Framed(1, kChan, "one-a"), Framed(7, 0x2000, "seven-b"),
                    Framed(1, 0x2000, "one-b"), Framed(7, kChan, "seven-c")});
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    void *all = Open(p, KOBU_CHANNEL_INPUT, "ALL", 0);
    void *own = Open(p, KOBU_CHANNEL_INPUT, "own", kChan);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int32_t rc = 0;
        EXPECT_EQ(ReadAll(all, &rc), (std::vector<std::string>{"one-a", "one-b"}));
        EXPECT_EQ(rc, -5);
        EXPECT_EQ(ReadAll(own, &rc), (std::vector<std::string>{"one-a"}));
        EXPECT_EQ(rc, -5);
        ASSERT_EQ(KOBU_ResetChannel(all), 0);
        ASSERT_EQ(KOBU_ResetChannel(own), 0);
    }
}

// A count below the header's size is bad data whoever the processor, also
// one that is not live: the fetch that meets it fails (the message queued
// before it is still handed out next), and so does every later one.
TEST_F(PassedOver, CountBelowTheHeaderStillFailsTheFetch) {
    Proc p = NewProc();
    ASSERT_EQ(p.id, 1u);
    UseRecordFile(0);
    WriteRecording({Framed(1, kChan, "before"), Framed(7, kChan, "bad", 7), Framed(1, kChan, "after")});
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    void *all = Open(p, KOBU_CHANNEL_INPUT, "ALL", 0);
    uint32_t length = 0;
    EXPECT_EQ(KOBU_GetMsgLength(all, &length), -1);
    int32_t rc = 0;
    EXPECT_EQ(ReadAll(all, &rc), (std::vector<std::string>{"before"}));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KOBU_GetMsgLength(all, &length), -1);
}

// A recording made with a larger main buffer, played back with the default
// one (1024 bytes): 20 messages of 3000 bytes, the largest the count allows
// and one short one in between all come out whole and in order.
TEST_F(PassedOver, MessagesLongerThanTheRingAreRead) {
    Proc p = NewProc();
    UseRecordFile(0);
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::string> expected;
    auto add = [&](std::string text) {
        messages.push_back(Framed(1, kChan, text));
        expected.push_back(std::move(text));
    };
    for (int i = 0; i < 20; ++i) add(std::string(2992, static_cast<char>('a' + i)));
    add("short");
    add(std::string(65535 - 8, 'z'));
    add("end");
    WriteRecording(messages);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    for (const char *name : {"ALL", "own"}) {
        SCOPED_TRACE(name);
        void *in = Open(p, KOBU_CHANNEL_INPUT, name, kChan);
        int32_t rc = 0;
        EXPECT_EQ(ReadAll(in, &rc), expected);
        EXPECT_EQ(rc, -5);
        EXPECT_EQ(KOBU_TestErr(), 0);
    }
}

}  // namespace
