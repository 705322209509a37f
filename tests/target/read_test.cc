// read_test.cc - the target library's read requests and the host's deliveries, through the ring and the mailbox.
#include <cstring>

#include "host_model.h"

namespace {

// The same cases through either transport (the parameter is the active word).
class ReadTest : public TargetTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    // The order matters: the base SetUp clears g_mem, and kobu_init sets the active word to 1, so
    // the transport and the fill must come after it. The fill is 0xCC because zeros could not show
    // which bytes stayed untouched.
    void SetUp() override {
        TargetTest::SetUp();
        SetCbWord(kActive, GetParam());
        std::memset(g_mem.buf, 0xCC, sizeof g_mem.buf);
    }
    bool Ring() const { return GetParam() == 1; }

    // The one read request the target sent since the last call.
    Request TakeRequest() {
        // Stays zeroed when nothing was sent, so the checks below fail the test without reading an
        // unset message.
        Message m{};
        if (Ring()) {
            std::vector<Message> ms = DrainUp();
            EXPECT_EQ(ms.size(), 1u);
            if (!ms.empty()) m = ms[0];
        } else {
            EXPECT_TRUE(TakeMailbox(&m));
        }
        // 8 header bytes and the 16 of the request.
        EXPECT_EQ(m.count, 24u);
        return AsRequest(m);
    }
    // The ring can queue several deliveries. The mailbox holds one, so the target has to run,
    // through kobu_poll or kobu_read_done, before the next call.
    void Deliver(const Request &r, const std::vector<uint8_t> &data, bool partial) {
        if (Ring()) EXPECT_TRUE(PutDown(r, data, partial));
        else DeliverMailbox(r, data, partial);
    }
    std::vector<uint8_t> Buf(int i, uint32_t n) { return std::vector<uint8_t>(g_mem.buf[i], g_mem.buf[i] + n); }
};

INSTANTIATE_TEST_SUITE_P(Transports, ReadTest, ::testing::Values(1u, 2u),
                         [](const auto &info) { return info.param == 1 ? "Ring" : "Mailbox"; });

TEST_P(ReadTest, WholeAndPartialTransfers) {
    kobu_request *req = &g_mem.req[0];
    ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 10), 0);
    Request r = TakeRequest();
    EXPECT_EQ(r.chan, TargetAddress(down));
    EXPECT_EQ(r.buffer, TargetAddress(g_mem.buf[0]));
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(r.notify, TargetAddress(req));
    // -1 means the request is still outstanding.
    EXPECT_EQ(kobu_read_done(req), -1);

    std::vector<uint8_t> data = Pattern(10, 1);
    Deliver(r, data, false);
    // No kobu_poll comes before this: kobu_read_done takes in waiting deliveries itself.
    EXPECT_EQ(kobu_read_done(req), 10);
    EXPECT_EQ(kobu_read_done(req), 10) << "the result stays until the next start";
    EXPECT_EQ(Buf(0, 10), data);

    // Refilled so that bytes of the first transfer cannot pass for bytes of the second.
    std::memset(g_mem.buf[0], 0xCC, 16);
    ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 10), 0);
    r = TakeRequest();
    Deliver(r, Pattern(5, 2), true);
    EXPECT_EQ(kobu_read_done(req), 5);
    EXPECT_EQ(Buf(0, 5), Pattern(5, 2));
    // The ring copies 5 bytes; the mailbox host wrote whole words.
    uint32_t untouched = Ring() ? 5 : 8;
    // The expected value is the buffer itself with 0xCC from untouched on, so this compares only
    // the tail. Five bytes reach the mailbox buffer as two words, which leaves 8 as the first
    // untouched index.
    EXPECT_EQ(Buf(0, 16), [&] {
        std::vector<uint8_t> b = Buf(0, 16);
        for (uint32_t i = untouched; i < 16; ++i) b[i] = 0xCC;
        return b;
    }());
    if (!Ring()) {
        // Taking a transfer clears the flag, which lets the host send the next one, and sets the
        // count back to all ones, so that the next whole transfer is not read as partial.
        EXPECT_EQ(CbWord(kFlag), 0u);
        EXPECT_EQ(down->count, 0xFFFFFFFFu);
    }
    // A partial transfer of nothing completes with 0.
    ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 10), 0);
    Deliver(TakeRequest(), {}, true);
    EXPECT_EQ(kobu_read_done(req), 0);
}

TEST_P(ReadTest, DeliveriesForNoWaitingRequestAreSkipped) {
    kobu_request *a = &g_mem.req[0], *b = &g_mem.req[1];
    ASSERT_EQ(kobu_read_start(a, down, g_mem.buf[0], 8), 0);
    Request ra = TakeRequest();
    ASSERT_EQ(kobu_read_start(b, down2, g_mem.buf[1], 8), 0);
    Request rb = TakeRequest();
    // The mailbox host writes straight into a buffer: give the two strays their own.
    Request stranger = ra, again = rb;
    // A mapped address at which no request was started, so the delivery matches no waiting one.
    stranger.notify = 0x20100FF0u;
    stranger.buffer = again.buffer = TargetAddress(g_mem.buf[3]);
    const std::vector<uint8_t> junk = Pattern(8, 99), da = Pattern(8, 1), db = Pattern(4, 2);
    // Out of order, with a stranger in front and a repeat of b behind.
    Deliver(stranger, junk, false);
    // Each stray is polled away before the next delivery, since the mailbox flag must be 0 again
    // by then.
    kobu_poll();
    Deliver(rb, db, true);
    kobu_poll();
    // Request b is already complete, so this repeat must change neither its result of 4 nor its
    // buffer, both checked below.
    Deliver(again, junk, false);
    kobu_poll();
    EXPECT_EQ(kobu_read_done(a), -1);
    Deliver(ra, da, false);
    EXPECT_EQ(kobu_read_done(a), 8);
    EXPECT_EQ(kobu_read_done(b), 4);
    EXPECT_EQ(Buf(0, 8), da);
    EXPECT_EQ(Buf(1, 4), db);
    // The strays have to be consumed as well, or they would block the deliveries behind them.
    if (Ring()) EXPECT_EQ(kobu_cb.down.read, kobu_cb.down.write);
    else EXPECT_EQ(CbWord(kFlag), 0u);
    EXPECT_EQ(down->count, 0xFFFFFFFFu);
    EXPECT_EQ(down2->count, 0xFFFFFFFFu);
}

TEST_P(ReadTest, RefusedRequestsSendNothingAndLeaveTheRecordAlone) {
    kobu_request *req = &g_mem.req[0], *other = &g_mem.req[1];
    ASSERT_EQ(kobu_read_start(other, down, g_mem.buf[1], 8), 0);
    // Takes the first request off the transport, so that anything found there later was sent by a
    // refused call.
    TakeRequest();
    // An exact copy of a good descriptor that lies outside the control block: its contents are
    // valid, so it has to be refused for its address.
    kobu_channel foreign = *down;
    WriteWord(TargetAddress(down2), 0);  // the host disabled "cmd"
    struct Case {
        const char *what;
        kobu_request *req;
        kobu_channel *ch;
        void *buf;
        uint32_t size;
    } cases[] = {
        {"already outstanding", other, down, g_mem.buf[0], 8},
        {"size 0", req, down, g_mem.buf[0], 0},
        {"no buffer", req, down, nullptr, 8},
        {"no record", nullptr, down, g_mem.buf[0], 8},
        {"up-channel", req, up, g_mem.buf[0], 8},
        {"disabled channel", req, down2, g_mem.buf[0], 8},
        {"foreign channel", req, &foreign, g_mem.buf[0], 8},
        {"no channel", req, nullptr, g_mem.buf[0], 8},
    };
    // A recognisable fill, which shows any byte that a refused call writes into the record.
    std::memset(static_cast<void *>(req), 0x5A, sizeof *req);
    for (const Case &c : cases) {
        EXPECT_EQ(kobu_read_start(c.req, c.ch, c.buf, c.size), -1) << c.what;
        // Both transports are checked whichever is active, so a message sent the wrong way shows
        // too.
        EXPECT_EQ(UpRingUsed(), 0u) << c.what;
        EXPECT_EQ(CbWord(kMsgPtr), 0u) << c.what;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(req);
    for (size_t i = 0; i < sizeof *req; ++i) ASSERT_EQ(bytes[i], 0x5A) << "request record changed";
    EXPECT_EQ(kobu_read_done(other), -1) << "the outstanding one is still there";
}

TEST_P(ReadTest, ReadDoneOfARequestThatCannotComplete) {
    kobu_request *req = &g_mem.req[0];
    // -2 stands for a request that is not waiting and has no result, unlike the -1 of an
    // outstanding one.
    EXPECT_EQ(kobu_read_done(req), -2) << "never started";
    EXPECT_EQ(kobu_read_done(nullptr), -2);
    ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 8), 0);
    Request r = TakeRequest();
    static const kobu_channel_def defs[] = {{"in", KOBU_DOWN, KOBU_FMT_HEX}};
    ASSERT_EQ(kobu_init(defs, 1), 0);
    // kobu_init put the active word back to 1, so the mailbox run has to choose its transport
    // again.
    SetCbWord(kActive, GetParam());
    EXPECT_EQ(kobu_read_done(req), -2) << "forgotten by the restart";
    // A late answer with the addresses from before the restart. Through the mailbox the host
    // writes the buffer itself, so only the ring run can expect it untouched.
    Deliver(r, Pattern(8, 1), false);
    EXPECT_EQ(kobu_read_done(req), -2);
    if (Ring()) EXPECT_EQ(Buf(0, 8), std::vector<uint8_t>(8, 0xCC)) << "nothing copied for a forgotten request";
    else EXPECT_EQ(CbWord(kFlag), 0u) << "the transfer was taken and skipped";
    // The record can be used again.
    ASSERT_EQ(kobu_read_start(req, kobu_channel_at(0), g_mem.buf[0], 8), 0);
}

TEST_P(ReadTest, SizeLimitAndBusyTransport) {
    kobu_request *req = &g_mem.req[0], *other = &g_mem.req[1];
    if (Ring()) {
        // A record has 16 header bytes and the ring keeps 4 free, so with 2048 bytes the limit is
        // 2028: 16 + 2028 = 2044. One byte more would be padded to 2048 and could never be
        // delivered.
        EXPECT_EQ(kobu_read_start(req, down, g_mem.buf[0], KOBU_DOWN_RING_SIZE - 19), -1);
        ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], KOBU_DOWN_RING_SIZE - 20), 0);
        Request r = TakeRequest();
        ASSERT_TRUE(PutDown(r, Pattern(KOBU_DOWN_RING_SIZE - 20, 3), false)) << "the largest transfer fits";
        EXPECT_EQ(kobu_read_done(req), KOBU_DOWN_RING_SIZE - 20);
        EXPECT_EQ(Buf(0, KOBU_DOWN_RING_SIZE - 20), Pattern(KOBU_DOWN_RING_SIZE - 20, 3));
        // An up ring without room for the request refuses it.
        std::vector<uint8_t> filler = Pattern(1016, 0);
        // Seven records of 1024 leave 1020 of the 8188 usable bytes, and the loop below fills
        // those with 85 records of 12. The request would need 24.
        while (kobu_write(up, filler.data(), 1016) == 1016) {
        }
        while (kobu_write(up, filler.data(), 4) == 4) {
        }
        EXPECT_EQ(kobu_read_start(other, down, g_mem.buf[1], 8), -1);
        DrainUp();
    } else {
        ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 4000), 0) << "no ring limit in the mailbox";
        // The first request still sits in the slot, because the host has not taken it yet.
        EXPECT_EQ(kobu_read_start(other, down, g_mem.buf[1], 8), -1) << "the slot is busy";
        TakeRequest();
    }
    // The same call goes through once the host has made room, so the refusal left nothing behind
    // in other.
    EXPECT_EQ(kobu_read_start(other, down, g_mem.buf[1], 8), 0);
}

TEST_P(ReadTest, AnOversizedDeliveryIsCutToTheRequest) {
    kobu_request *req = &g_mem.req[0];
    ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 6), 0);
    Request r = TakeRequest();
    if (Ring()) {
        // Twelve bytes for a request of six: the result and the copy both stop at 6, and the rest
        // of the buffer keeps its fill.
        Deliver(r, Pattern(12, 4), false);
        EXPECT_EQ(kobu_read_done(req), 6);
        EXPECT_EQ(Buf(0, 12), [] {
            std::vector<uint8_t> b = Pattern(6, 4);
            b.resize(12, 0xCC);
            return b;
        }());
    } else {
        Deliver(r, Pattern(4, 4), true);
        // Possible after the delivery because the target looks at the count only when
        // kobu_read_done runs. The 4000 must be cut to the requested 6.
        down->count = 4000;  // a host that wrote a count past the request's size
        EXPECT_EQ(kobu_read_done(req), 6);
    }
}

TEST_F(TargetTest, DownRingRecordsWrapPastItsEnd) {
    kobu_request *req = &g_mem.req[0];
    unsigned wrapped = 0;
    for (uint32_t i = 0; i < 40; ++i) {
        // Lengths spread over 1 to 700 (1, 152, 303, ...), so the records start at many different
        // offsets.
        uint32_t n = 1 + (i * 151) % 700;
        ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], n), 0);
        std::vector<Message> ms = DrainUp();
        ASSERT_EQ(ms.size(), 1u);
        // Counts records that cross the end; one that ends exactly there does not wrap. A transfer
        // of 152 bytes takes 168.
        if (kobu_cb.down.write + ((16 + n + 3) & ~3u) > KOBU_DOWN_RING_SIZE) ++wrapped;
        ASSERT_TRUE(PutDown(AsRequest(ms[0]), Pattern(n, i), false));
        ASSERT_EQ(kobu_read_done(req), int32_t(n)) << "transfer " << i;
        ASSERT_EQ(std::vector<uint8_t>(g_mem.buf[0], g_mem.buf[0] + n), Pattern(n, i)) << "transfer " << i;
    }
    // Guards the test itself: without enough wrapped records, the comparisons above would say
    // little about wrapping.
    EXPECT_GT(wrapped, 3u);
}

TEST_F(TargetTest, ABrokenDownRingIsSkippedWithoutCopying) {
    kobu_request *req = &g_mem.req[0];
    ASSERT_EQ(kobu_read_start(req, down, g_mem.buf[0], 64), 0);
    Request r = AsRequest(DrainUp().at(0));
    std::memset(g_mem.buf, 0xCC, 64);
    // Header fields and the number of data bytes really written. The second case claims 416 bytes
    // where the ring holds 24; the third has room for 8 data bytes by its length but claims 40.
    struct Case {
        const char *what;
        uint32_t length, bytes, data;
    } cases[] = {
        {"length below the header", 8, 0, 0},
        {"length past what was written", 16 + 400, 400, 8},
        {"bytes disagree with length", 16 + 8, 40, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(PutDownRaw(c.length, r.chan, r.notify, c.bytes, Pattern(c.data, 1)));
        kobu_poll();
        // A bad header gives no way to find the next record, so everything up to the write offset
        // is given up.
        EXPECT_EQ(kobu_cb.down.read, kobu_cb.down.write) << "skipped to the host's write offset";
        EXPECT_EQ(kobu_read_done(req), -1);
        EXPECT_EQ(g_mem.buf[0][0], 0xCC);
    }
    // Offsets out of range: nothing is read, and read stays where it was.
    for (uint32_t write : {uint32_t(KOBU_DOWN_RING_SIZE), 6u}) {
        uint32_t read = kobu_cb.down.read;
        kobu_cb.down.write = write;
        kobu_poll();
        EXPECT_EQ(kobu_cb.down.read, read);
        kobu_cb.down.write = read;
    }
    // The request from the start of the test is still waiting, so the original r can be answered
    // now.
    ASSERT_TRUE(PutDown(r, Pattern(64, 5), false));
    EXPECT_EQ(kobu_read_done(req), 64) << "a good record after the broken ones";
}

}  // namespace
