// Tests of the channel server's bounds: an output port's budget under
// writers that push and leave, input channels read a chunk of whole messages
// per call (a record file in bounded pieces, a client joining a backlog, a
// poll that does not wait while more is held), and accepting paused while
// the process is out of descriptors.
#include <algorithm>
#include <csignal>
#include <cstdio>

#include <sys/resource.h>

#include "channels/channel_registry.h"
#include "serve/serve_session.h"

namespace {

using namespace serve_session;

// Writers that push far more than the port's budget and leave: the server
// never holds more than the budget (the clients that left counted), the
// senders wait meanwhile, and once the target reads every byte of every
// writer arrives.
TEST_F(ServeTest, OutputPortHoldsNoMoreThanItsBudget) {
    constexpr uint32_t kBudget = 1u << 20;
    constexpr size_t kWriters = 24;
    constexpr size_t kEach = 640u << 10;  // 15 MiB in all
    ASSERT_EQ(KOBU_ServeSetPortBudget(server_, kBudget), KOBU_SERVE_OK);
    ASSERT_EQ(KOBU_ServeSetBacklogLimit(server_, kBudget), KOBU_SERVE_OK);  // one client alone may fill it
    void *out = OpenOutput(kOut);
    uint16_t port = Serve(out);

    std::vector<Client *> writers;
    std::vector<size_t> sent(kWriters, 0);
    std::vector<Bytes> data;
    for (size_t i = 0; i < kWriters; ++i) {
        writers.push_back(Track(Connect(port)));
        data.emplace_back(kEach, static_cast<uint8_t>(i + 1));
        WaitForClients(out, static_cast<uint32_t>(i + 1));  // the listen queue is short
    }
    uint64_t most = 0;
    auto push = [&] {
        for (size_t i = 0; i < kWriters; ++i) {
            if (writers[i]->fd < 0) continue;
            sent[i] += SendSome(writers[i]->fd, data[i], sent[i]);
            if (sent[i] == kEach) {  // everything sent: it leaves
                close(writers[i]->fd);
                writers[i]->fd = -1;
            }
        }
        uint64_t held = 0;
        ASSERT_EQ(KOBU_ServeQueued(server_, out, &held), KOBU_SERVE_OK);
        most = std::max(most, held);
    };
    // The target asks for nothing yet: the budget fills and stays full.
    for (int round = 0; round < 300; ++round) {
        push();
        ASSERT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
    }
    EXPECT_LE(most, kBudget);
    EXPECT_GT(most, kBudget / 2) << "the writers filled the budget";

    Bytes got = TargetReads(kWriters * kEach, 60000, push);
    EXPECT_LE(most, kBudget) << "also while the target reads";
    size_t per[256] = {};
    for (uint8_t v : got) per[v] += 1;
    for (size_t i = 0; i < kWriters; ++i) EXPECT_EQ(per[i + 1], kEach) << "writer " << i;
    EXPECT_EQ(got.size(), kWriters * kEach);
    EXPECT_TRUE(PollUntil([&] { return Clients(out) == 0; })) << "the writers that left are forgotten";
}

// A record file far larger than a round's reading, served raw: after a
// round the library holds only about a chunk of the channel's messages
// (asking how much is there would have queued the whole file), and the
// client still gets every byte in order.
TEST_F(ServeTest, RawPlaybackReadsTheFileInBoundedPieces) {
    std::string path = "/tmp/kobu_serve_raw_" + std::to_string(getpid()) + ".kob";
    Bytes data = Pattern(8u << 20, 11);
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const uint8_t version[4] = {2, 0, 0, 0};
        std::fwrite(version, 1, 4, f);
        uint16_t proc = static_cast<uint16_t>(SimProcID(sim_));
        for (size_t at = 0; at < data.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, data.size() - at);
            uint16_t count = static_cast<uint16_t>(8 + n);
            const uint8_t header[8] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                       static_cast<uint8_t>(proc),  static_cast<uint8_t>(proc >> 8),
                                       static_cast<uint8_t>(kIn),   static_cast<uint8_t>(kIn >> 8),
                                       0,                           0};
            std::fwrite(header, 1, 8, f);
            std::fwrite(data.data() + at, 1, n, f);
        }
        ASSERT_EQ(std::fclose(f), 0);
    }
    ASSERT_EQ(KOBU_Disable(hpid_), 0);
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 0), 0);
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 0), 0);
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *c = Track(Connect(port));
    WaitForClients(in, 1);

    uint64_t mostQueued = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c->got.size() < data.size() && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
        mostQueued = std::max(mostQueued, static_cast<kobu::InputChannel *>(in)->queuedBytes);
        Drain(c);
    }
    std::remove(path.c_str());
    EXPECT_LE(mostQueued, 256u << 10) << "payload bytes the library queued for the channel at once";
    ASSERT_EQ(c->got.size(), data.size());
    EXPECT_TRUE(c->got == data);
}

// A channel holding several chunks is read a chunk of whole messages per
// call: a client that joins in between starts at a message's first byte,
// whether the messages all have one length (read many at a time; 12 bytes
// divide no chunk) or vary, and the first client still gets every byte.
TEST_F(ServeTest, ClientJoiningDuringABacklogStartsAtAMessage) {
    struct Case {
        const char *name;
        uint32_t chan;
        std::vector<size_t> lengths;  // cycled through
    };
    const Case cases[] = {{"one length", kIn, {12}}, {"lengths that vary", kOther, {7, 300, 1000, 1, 64, 999}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *in = OpenInput(c.chan);
        uint16_t port = Serve(in);
        Client *first = Track(Connect(port));
        WaitForClients(in, 1);
        Bytes data;
        std::vector<size_t> starts;  // where each message begins in data
        for (uint32_t i = 0; data.size() < 200000; ++i) {
            Bytes message = Pattern(c.lengths[i % c.lengths.size()], i);
            starts.push_back(data.size());
            ASSERT_EQ(SimSendMessage(sim_, c.chan, message.data(), message.size()), 0);
            data.insert(data.end(), message.begin(), message.end());
        }
        ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);  // a chunk read, the rest waiting
        Client *late = Track(Connect(port));
        auto handedOver = [&] {
            uint64_t held = 1;
            return KOBU_ServeQueued(server_, in, &held) == KOBU_SERVE_OK && held == 0;
        };
        EXPECT_TRUE(PollUntil([&] { return first->got.size() >= data.size() && handedOver(); }, {first, late}));
        EXPECT_EQ(first->got, data);
        ASSERT_LT(late->got.size(), data.size());
        size_t from = data.size() - late->got.size();
        EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), from)) << "the late client begins at byte " << from;
        EXPECT_TRUE(std::equal(late->got.begin(), late->got.end(), data.begin() + static_cast<std::ptrdiff_t>(from)));
        ASSERT_EQ(KOBU_ServeRemove(server_, in), KOBU_SERVE_OK);
        ASSERT_EQ(KOBU_CloseChannel(in), 0);  // so that the store can release its chunks
        inputs_.pop_back();
    }
}

volatile sig_atomic_t gAlarmRang = 0;

// While a channel holds more than a call reads, a call does not wait for
// socket activity: a host polling with an endless timeout still moves every
// chunk. The alarm only ends a wait that should not have happened.
TEST_F(ServeTest, PollDoesNotWaitWhileTheChannelHoldsMore) {
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *c = Track(Connect(port));
    WaitForClients(in, 1);
    Bytes data = Pattern(300000, 5);
    SendMessages(kIn, data);
    ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);  // the first chunk; the channel knows there is more

    struct sigaction ring{};
    struct sigaction before{};
    ring.sa_handler = [](int) { gAlarmRang = 1; };
    sigaction(SIGALRM, &ring, &before);  // no SA_RESTART: poll(2) returns on the alarm
    gAlarmRang = 0;
    alarm(10);
    uint64_t held = 1;
    while (held > 0 && !gAlarmRang) {
        Drain(c);
        ASSERT_EQ(KOBU_ServePoll(server_, -1), KOBU_SERVE_OK);
        ASSERT_EQ(KOBU_ServeQueued(server_, in, &held), KOBU_SERVE_OK);
    }
    alarm(0);
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(gAlarmRang, 0) << "a call waited while the channel held data";
    EXPECT_TRUE(PollUntil([&] { return c->got.size() >= data.size(); }, {c}));
    EXPECT_EQ(c->got, data);
}

// Out of descriptors, a pending connection pauses accepting instead of
// waking every poll: the round right after does not take it even once a
// descriptor is free again, a later one does, and it is said once.
TEST_F(ServeTest, OutOfDescriptorsPausesAccepting) {
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *c = Track(Connect(port));  // pending: nothing has been accepted yet
    testing::internal::CaptureStderr();
    // A low descriptor limit for this process, then every descriptor taken.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    filler.push_back(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = dup(0); fd >= 0; fd = dup(0)) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
    for (int fd : filler) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
    uint32_t accepted = 99;
    ASSERT_EQ(KOBU_ServeConnections(server_, in, &accepted), KOBU_SERVE_OK);
    EXPECT_EQ(accepted, 0u) << "accepting waits out its pause";
    EXPECT_TRUE(PollUntil([&] { return Clients(in) == 1; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot accept clients"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot accept clients"), err.rfind("cannot accept clients")) << "said once: " << err;
    Bytes data = Pattern(5000, 4);
    SendMessages(kIn, data);
    EXPECT_TRUE(PollUntil([&] { return c->got.size() >= data.size(); }, {c}));
    EXPECT_EQ(c->got, data);
}

}  // namespace
