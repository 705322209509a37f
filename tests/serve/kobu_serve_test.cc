// Tests of the TCP channel server: real TCP clients on loopback against a
// server driving the library, with the simulated driver as the target.
// Input channels fan out to every client (raw or framed), output channels
// carry what clients send into target memory through read requests, and
// stalled, departing, resetting or garbage-sending clients never cost the
// others a byte.
#include "serve/serve_session.h"

namespace {

using namespace serve_session;

// ---- input channels ------------------------------------------------------------

TEST_F(ServeTest, EveryByteOfAnInputChannelReachesEachClient) {
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *a = Track(Connect(port));
    Client *b = Track(Connect(port));
    WaitForClients(in, 2);

    Bytes data = Pattern(300000, 1);
    SendMessages(kOther, Pattern(500, 9));  // another channel's message is not this port's
    for (size_t at = 0; at < data.size(); at += 50000) {
        SendMessages(kIn, Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + 50000)), 997);
        ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);
        Drain(a);
        Drain(b);
    }
    EXPECT_TRUE(PollUntil([&] { return a->got.size() >= data.size() && b->got.size() >= data.size(); }, {a, b}));
    EXPECT_EQ(a->got, data);
    EXPECT_EQ(b->got, data);
}

// A host that spins with timeout 0 makes the server gather small sends:
// gathered bytes still go out from zero-timeout calls alone, and a client
// that keeps reading is never pushed over the smallest queue by what was
// held back for it.
TEST_F(ServeTest, HostSpinningWithoutTimeoutHandsOverEveryByte) {
    ASSERT_EQ(KOBU_ServeSetQueueLimit(server_, KOBU_SERVE_MIN_QUEUE), KOBU_SERVE_OK);
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *c = Track(Connect(port));
    WaitForClients(in, 1);

    testing::internal::CaptureStderr();
    Bytes data;
    for (uint32_t round = 0; round < 200; ++round) {
        Bytes piece = Pattern(round % 2 ? 20000 : 300, round);
        SendMessages(kIn, piece);
        data.insert(data.end(), piece.begin(), piece.end());
        ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);
        Drain(c);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c->got.size() < data.size() && !c->ended && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);
        Drain(c);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(Clients(in), 1u);
    EXPECT_EQ(c->got, data);
}

// A host ending its session polls until nothing is held for the clients:
// data not yet read counts, then bytes queued for a client that is slow to
// read, down to 0 once it has been handed everything.
TEST_F(ServeTest, QueuedCountsWhatClientsHaveNotBeenHandedYet) {
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *slow = Track(Connect(port, 4096));
    WaitForClients(in, 1);
    uint64_t held = 99;
    ASSERT_EQ(KOBU_ServeQueued(server_, in, &held), KOBU_SERVE_OK);
    EXPECT_EQ(held, 0u);

    Bytes data = Pattern(600000, 3);
    SendMessages(kIn, data);
    ASSERT_EQ(KOBU_ServeQueued(server_, in, &held), KOBU_SERVE_OK);
    EXPECT_EQ(held, 1u) << "unread data counts before the first poll";
    // Drained only by polls, so that every byte the socket took is counted.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
        ASSERT_EQ(KOBU_ServeQueued(server_, in, &held), KOBU_SERVE_OK);
        if (held == 0) break;
        Drain(slow);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(held, 0u);
    EXPECT_TRUE(PollUntil([&] { return slow->got.size() >= data.size(); }, {slow}));
    EXPECT_EQ(slow->got, data) << "0 came only once every byte had gone to the socket";
}

// Framed records carry each message's length, the processor and the
// channel address: an "ALL" channel tells two channels apart, and an empty
// message is a record of its own.
TEST_F(ServeTest, FramedModeKeepsBoundariesProcessorAndAddress) {
    void *all = OpenInput(0, "ALL");
    uint16_t port = Serve(all, KOBU_SERVE_FRAMED);
    Client *c = Track(Connect(port));
    WaitForClients(all, 1);

    struct Sent {
        uint32_t chan;
        Bytes payload;
    };
    std::vector<Sent> sent = {{kIn, Pattern(5, 1)}, {kOther, Pattern(1000, 2)}, {kIn, {}}, {kIn, Pattern(1, 3)}};
    for (int i = 0; i < 200; ++i) sent.push_back({i % 2 ? kIn : kOther, Pattern(static_cast<size_t>(i * 5 % 1000), i)});
    size_t total = 0;
    for (const Sent &s : sent) {
        ASSERT_EQ(SimSendMessage(sim_, s.chan, s.payload.data(), s.payload.size()), 0);
        total += 8 + s.payload.size();
    }
    ASSERT_TRUE(PollUntil([&] { return c->got.size() >= total; }, {c}));
    ASSERT_EQ(c->got.size(), total);

    size_t at = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const uint8_t *h = c->got.data() + at;
        uint32_t count = h[0] | h[1] << 8;
        uint32_t proc = h[2] | h[3] << 8;
        uint32_t chan = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
        ASSERT_EQ(count, 8 + sent[i].payload.size());
        EXPECT_EQ(proc, SimProcID(sim_));
        EXPECT_EQ(chan, sent[i].chan);
        EXPECT_EQ(Bytes(h + 8, h + count), sent[i].payload);
        at += count;
    }
}

// A client that stops reading fills its queue and is disconnected with a
// line naming it; the other client keeps receiving every byte.
TEST_F(ServeTest, StalledClientIsDisconnectedWhileTheOtherKeepsEveryByte) {
    ASSERT_EQ(KOBU_ServeSetQueueLimit(server_, KOBU_SERVE_MIN_QUEUE), KOBU_SERVE_OK);
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *stalled = Track(Connect(port, 4096));
    Client *good = Track(Connect(port));
    WaitForClients(in, 2);
    std::string stalledName = "127.0.0.1:" + std::to_string(LocalPort(stalled->fd));

    testing::internal::CaptureStderr();
    Bytes data;
    uint32_t seed = 0;
    // Up to 64 MB, far beyond what the kernel buffers of the stalled socket
    // hold; less per round than the server reads in one call (64 KiB), so
    // that the store never overflows.
    while (Clients(in) == 2 && data.size() < (64u << 20)) {
        Bytes piece = Pattern(50000, ++seed);
        SendMessages(kIn, piece);
        data.insert(data.end(), piece.begin(), piece.end());
        ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);
        Drain(good);
    }
    EXPECT_EQ(Clients(in), 1u) << "the stalled client was never disconnected";
    Bytes after = Pattern(50000, 999);
    SendMessages(kIn, after);
    data.insert(data.end(), after.begin(), after.end());
    EXPECT_TRUE(PollUntil([&] { return good->got.size() >= data.size(); }, {good}));
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(good->got, data);
    EXPECT_NE(err.find("disconnecting client " + stalledName), std::string::npos) << err;
    Drain(stalled);
    EXPECT_TRUE(stalled->ended);
    EXPECT_LT(stalled->got.size(), data.size());
    EXPECT_EQ(stalled->got, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(stalled->got.size())))
        << "what the stalled client got has no gap";
}

// Clients that leave at once, send garbage or reset while data is queued for
// them leave the host running and the good client whole.
TEST_F(ServeTest, BadClientsCostTheOthersNothing) {
    void *in = OpenInput(kIn);
    uint16_t port = Serve(in);
    Client *good = Track(Connect(port));
    Client leaver = Connect(port);
    Client *garbage = Track(Connect(port));
    Client *resetter = Track(Connect(port, 4096));
    WaitForClients(in, 4);
    close(leaver.fd);

    Bytes junk = Pattern(1 << 20, 77);
    size_t junkSent = 0;
    Bytes data;
    for (uint32_t round = 0; round < 40; ++round) {
        Bytes piece = Pattern(20000, round);
        SendMessages(kIn, piece);
        data.insert(data.end(), piece.begin(), piece.end());
        junkSent += SendSome(garbage->fd, junk, junkSent);
        if (round == 20) Reset(resetter);  // data is queued for it by now
        ASSERT_EQ(KOBU_ServePoll(server_, 0), KOBU_SERVE_OK);
        Drain(good);
        Drain(garbage);
    }
    EXPECT_TRUE(PollUntil([&] { return good->got.size() >= data.size() && Clients(in) == 2; }, {good, garbage}));
    EXPECT_EQ(good->got, data);
    EXPECT_EQ(garbage->got, data) << "a client's own garbage does not disturb what it receives";
    EXPECT_EQ(Clients(in), 2u) << "the leaver and the resetter are gone";
    uint32_t connected = 0;
    ASSERT_EQ(KOBU_ServeConnections(server_, in, &connected), KOBU_SERVE_OK);
    EXPECT_EQ(connected, 4u) << "all four have connected";
    EXPECT_GT(junkSent, 0u);
}

// ---- output channels -------------------------------------------------------------

// A client that sends and leaves at once still gets its bytes to the target,
// in order, in transfers of the size the target asks for.
TEST_F(ServeTest, BytesSentToAnOutputPortReachTheTarget) {
    void *out = OpenOutput(kOut);
    uint16_t port = Serve(out);
    Bytes data = Pattern(10000, 5);
    Client c = Connect(port);
    SendAll(c.fd, data);
    close(c.fd);

    Bytes got = TargetReads(data.size(), 1000);
    EXPECT_EQ(got, data);
    EXPECT_EQ(SimPeekBytes(sim_, kTargetBuffer, 1000), Bytes(data.end() - 1000, data.end()));
    EXPECT_TRUE(PollUntil([&] { return Clients(out) == 0; })) << "the client is forgotten once its bytes are written";
    uint32_t connected = 0;
    ASSERT_EQ(KOBU_ServeConnections(server_, out, &connected), KOBU_SERVE_OK);
    EXPECT_EQ(connected, 1u) << "but it counts among the clients that have connected";
}

// Much more than the channel holds: refused writes are kept and retried, the
// socket is read only as the backlog drains, and nothing is lost or reordered.
TEST_F(ServeTest, MoreThanTheChannelTakesIsHeldBackNotLost) {
    ASSERT_EQ(KOBU_ServeSetBacklogLimit(server_, 8192), KOBU_SERVE_OK);
    void *out = OpenOutput(kOut);
    uint16_t port = Serve(out);
    Client *c = Track(Connect(port));
    Bytes data = Pattern(2 << 20, 6);
    size_t sent = 0;
    int32_t mostBuffered = 0;
    Bytes got = TargetReads(data.size(), 4096, [&] {
        sent += SendSome(c->fd, data, sent);
        int32_t buffered = 0;
        ASSERT_EQ(KOBU_Write_Status(out, &buffered), 0);
        mostBuffered = std::max(mostBuffered, buffered);
    });
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_LE(mostBuffered, 65536) << "the channel never holds more than one write";
}

// A closed output channel refuses writes (-9); the bytes wait in the server
// and go out once the host opens the channel again.
TEST_F(ServeTest, ClosedOutputChannelKeepsClientBytesUntilReopened) {
    void *out = OpenOutput(kOut);
    uint16_t port = Serve(out);
    ASSERT_EQ(KOBU_CloseChannel(out), 0);
    Bytes data = Pattern(3000, 8);
    Client *c = Track(Connect(port));
    SendAll(c->fd, data);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(KOBU_ServePoll(server_, 2), KOBU_SERVE_OK);  // retried, refused each time
    EXPECT_EQ(Clients(out), 1u);
    int32_t buffered = 0;
    EXPECT_EQ(KOBU_Write_Status(out, &buffered), -9);

    ASSERT_EQ(OpenOutput(kOut), out);
    EXPECT_EQ(TargetReads(data.size(), 3000), data);
}

// Two writers on one port: each one's bytes arrive complete and in order,
// while a third resets in the middle of its stream.
TEST_F(ServeTest, SeveralWritersEachArriveInOrder) {
    void *out = OpenOutput(kOut);
    uint16_t port = Serve(out);
    Bytes a(200000), b(200000);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i % 127);         // 0..126
        b[i] = static_cast<uint8_t>(128 + i % 127);  // 128..254
    }
    Bytes c(100000, 0xFF);
    Client *ca = Track(Connect(port));
    Client *cb = Track(Connect(port));
    Client *cc = Track(Connect(port));
    size_t sa = 0, sb = 0, sc = 0;
    SendAll(cc->fd, Bytes(c.begin(), c.begin() + 30000));
    sc = 30000;
    auto writers = [&] {
        sa += SendSome(ca->fd, a, sa);
        sb += SendSome(cb->fd, b, sb);
        if (cc->fd >= 0) sc += SendSome(cc->fd, c, sc);
        if (cc->fd >= 0 && sa > 50000) Reset(cc);
    };
    auto bothComplete = [&](const Bytes &got) {
        return static_cast<size_t>(std::count_if(got.begin(), got.end(), [](uint8_t v) { return v != 0xFF; })) >=
               a.size() + b.size();
    };
    Bytes got = TargetReads(0, 4000, writers, bothComplete);
    Bytes fromA, fromB;
    size_t fromC = 0;
    for (uint8_t v : got) {
        if (v == 0xFF) {
            ++fromC;
        } else {
            (v < 128 ? fromA : fromB).push_back(v);
        }
    }
    EXPECT_TRUE(fromA == a);
    EXPECT_TRUE(fromB == b);
    EXPECT_LE(fromC, sc) << "a reset writer adds nothing it did not send";
    EXPECT_EQ(Clients(out), 2u);
}

// ---- the interface ------------------------------------------------------------------

TEST_F(ServeTest, RefusesBadArgumentsWithTheirCodes) {
    void *in = OpenInput(kIn);
    void *out = OpenOutput(kOut);
    uint16_t port = Serve(in);
    uint16_t got = 0;
    uint64_t held = 0;
    uint32_t count = 0;
    struct Case {
        const char *what;
        int32_t rc;
        int32_t expected;
    };
    const Case cases[] = {
        {"null server", KOBU_ServeChannel(nullptr, hpid_, out, "x", 0, 0, nullptr), KOBU_SERVE_EARG},
        {"null hpid", KOBU_ServeChannel(server_, nullptr, out, "x", 0, 0, nullptr), KOBU_SERVE_EARG},
        {"unknown flag", KOBU_ServeChannel(server_, hpid_, out, "x", 0, 0x10, nullptr), KOBU_SERVE_EARG},
        {"framed output", KOBU_ServeChannel(server_, hpid_, out, "x", 0, KOBU_SERVE_FRAMED, nullptr), KOBU_SERVE_EARG},
        {"null channel", KOBU_ServeChannel(server_, hpid_, nullptr, "x", 0, 0, nullptr), KOBU_SERVE_ECHANNEL},
        {"served twice", KOBU_ServeChannel(server_, hpid_, in, "x", 0, 0, nullptr), KOBU_SERVE_EEXIST},
        {"port taken", KOBU_ServeChannel(server_, hpid_, out, "x", port, 0, nullptr), KOBU_SERVE_ESYSTEM},
        {"port of unserved", KOBU_ServePort(server_, out, &got), KOBU_SERVE_ENOENT},
        {"remove unserved", KOBU_ServeRemove(server_, out), KOBU_SERVE_ENOENT},
        {"queue limit too small", KOBU_ServeSetQueueLimit(server_, KOBU_SERVE_MIN_QUEUE - 1), KOBU_SERVE_EARG},
        {"backlog limit 0", KOBU_ServeSetBacklogLimit(server_, 0), KOBU_SERVE_EARG},
        {"poll null", KOBU_ServePoll(nullptr, 0), KOBU_SERVE_EARG},
        {"queued of unserved", KOBU_ServeQueued(server_, out, &held), KOBU_SERVE_ENOENT},
        {"queued null out", KOBU_ServeQueued(server_, in, nullptr), KOBU_SERVE_EARG},
        {"connections of unserved", KOBU_ServeConnections(server_, out, &count), KOBU_SERVE_ENOENT},
        {"connections null out", KOBU_ServeConnections(server_, in, nullptr), KOBU_SERVE_EARG},
        {"connections null server", KOBU_ServeConnections(nullptr, in, &count), KOBU_SERVE_EARG},
    };
    for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;

    EXPECT_EQ(KOBU_ServePort(server_, in, &got), KOBU_SERVE_OK);
    EXPECT_EQ(got, port);
    EXPECT_EQ(KOBU_ServeRemove(server_, in), KOBU_SERVE_OK);
    uint16_t again = 0;
    EXPECT_EQ(KOBU_ServeChannel(server_, hpid_, out, "x", port, 0, &again), KOBU_SERVE_OK) << "the port is free again";
    EXPECT_EQ(again, port);
}

TEST(ServeAddress, NumericAddressesOnlyAndAnyOtherThanLoopbackIsAnnounced) {
    KOBU_Server *server = nullptr;
    EXPECT_EQ(KOBU_ServeCreate("localhost", &server), KOBU_SERVE_EARG) << "no name lookups";
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(KOBU_ServeCreate(nullptr, nullptr), KOBU_SERVE_EARG);

    testing::internal::CaptureStderr();
    ASSERT_EQ(KOBU_ServeCreate("127.0.0.1", &server), KOBU_SERVE_OK);
    KOBU_ServeDestroy(server);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    ASSERT_EQ(KOBU_ServeCreate("0.0.0.0", &server), KOBU_SERVE_OK);
    KOBU_ServeDestroy(server);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("0.0.0.0"), std::string::npos);
}

}  // namespace
