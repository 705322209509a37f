// Writing and flushing through the public interface: target read requests
// handed over by the simulated driver, host writes serving them, and the
// transfers that reach the processor's send queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "channels/channel_registry.h"
#include "foundation/block_cache.h"
#include "foundation/list.h"
#include "kobu.h"
#include "platform/platform.h"
#include "protocol/delivery.h"
#include "sim_driver.h"

using namespace channel_fixture;

namespace {

constexpr uint32_t kChan = 0x1000;

struct Transfer {
    std::string bytes;
    uint32_t target;
    uint32_t notify;
    uint8_t partial;
};

class WritingTest : public ChannelTest {
protected:
    void SetUp() override {
        p_ = NewProc();
        UseMemoryMode();
        ASSERT_EQ(KOBU_Enable(p_.hpid), 0);
        ASSERT_EQ(SimConnectLink(p_.sim), 0);
        ASSERT_EQ(p_.inst->LinkReady, 1u);
        out_ = Open(p_, KOBU_CHANNEL_OUTPUT, "out", kChan);
    }

    // The transfers handed to the delivery so far, oldest first.
    std::vector<Transfer> Sent() const {
        std::vector<Transfer> sent;
        kobu::Fifo *queue = kobu::SendQueueOf(p_.inst);
        for (kobu::FifoLink *link = kobu::FifoFirst(queue); link != nullptr; link = kobu::FifoNext(link)) {
            const kobu::SendEntry *entry = kobu::QueuedEntry(link);
            sent.push_back(Transfer{std::string(reinterpret_cast<const char *>(entry->host_buffer), entry->num_bytes),
                                    entry->target_buffer, entry->notify_func, entry->partial});
        }
        return sent;
    }

    int32_t Write(const std::string &bytes, int32_t *inBuffer) {
        return KOBU_Write(out_, static_cast<int32_t>(bytes.size()), bytes.data(), inBuffer);
    }

    Proc p_{};
    void *out_ = nullptr;
};

std::string Pattern(size_t n, char first = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
    return s;
}

TEST_F(WritingTest, WriteIsStoredWholeOrRefused) {
    int32_t inBuffer = 12345;
    ASSERT_EQ(Write("", &inBuffer), 0);
    EXPECT_EQ(inBuffer, 0);
    ASSERT_EQ(Write(Pattern(30), &inBuffer), 0);
    EXPECT_EQ(inBuffer, 30);
    // More than the free room of a ring that holds bytes: refused although it could grow.
    inBuffer = 12345;
    EXPECT_EQ(Write(Pattern(1000), &inBuffer), -1);
    EXPECT_EQ(inBuffer, 12345);
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 30u);
    EXPECT_EQ(kobu::RingCapacity(Out(out_)->ring), 1024u);
    // An empty ring grows to exactly the write.
    ASSERT_EQ(KOBU_ResetChannel(out_), 0);
    ASSERT_EQ(Write(Pattern(2000), &inBuffer), 0);
    EXPECT_EQ(kobu::RingCapacity(Out(out_)->ring), 2000u);
    EXPECT_EQ(inBuffer, 2000);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(WritingTest, PendingRequestIsServedOnceEnoughIsWritten) {
    int32_t inBuffer = 0;
    std::string data = Pattern(110);
    ASSERT_EQ(Write(data.substr(0, 30), &inBuffer), 0);
    Request(p_, kChan, 0x8000, 100, 0x55);
    int32_t status = 0;
    ASSERT_EQ(KOBU_Write_Status(out_, &status), 0);
    EXPECT_EQ(status, -70);
    ASSERT_EQ(Write(data.substr(30, 80), &inBuffer), 0);
    EXPECT_EQ(inBuffer, 10);
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, data.substr(0, 100));
    EXPECT_EQ(sent[0].target, 0x8000u);
    EXPECT_EQ(sent[0].notify, 0x55u);
    EXPECT_EQ(sent[0].partial, 0);
    EXPECT_EQ(Out(out_)->sendCount, 1u);
    EXPECT_EQ(Out(out_)->requestedBytes, 0u);
}

// A target asking for a buffer larger than the ring makes room for the host's
// writes to add up to it, but takes no memory until the bytes arrive: a request
// for nearly 2 GiB leaves the storage as it was.
TEST_F(WritingTest, LargeRequestReservesRoomButNoMemory) {
    int32_t inBuffer = 0;
    Request(p_, kChan, 0x8000, 3000, 0x55);
    EXPECT_EQ(kobu::RingCapacity(Out(out_)->ring), 1024u);
    std::string data = Pattern(3000);
    for (size_t at = 0; at < 3000; at += 1000) ASSERT_EQ(Write(data.substr(at, 1000), &inBuffer), 0) << at;
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, data);
    EXPECT_EQ(kobu::RingCapacity(Out(out_)->ring), 3000u);  // grown only as the bytes came

    Request(p_, kChan, 0x9000, 0x7FFFFFF0, 0x66);
    ASSERT_EQ(kobu::FifoCount(&Out(out_)->requests), 1u);
    EXPECT_EQ(kobu::RingCapacity(Out(out_)->ring), 3000u);
    ASSERT_EQ(Write(Pattern(10), &inBuffer), 0);
    EXPECT_EQ(inBuffer, 10 - 0x7FFFFFF0);
    EXPECT_EQ(kobu::RingCapacity(Out(out_)->ring), 3000u);
}

TEST_F(WritingTest, RequestsAreServedInArrivalOrder) {
    Request(p_, kChan, 0x8000, 40, 1);
    Request(p_, kChan, 0x9000, 60, 2);
    int32_t inBuffer = 0;
    std::string data = Pattern(100);
    // Not enough for the oldest: the younger one, though smaller, waits too.
    ASSERT_EQ(Write(data.substr(0, 30), &inBuffer), 0);
    EXPECT_EQ(inBuffer, -70);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(Write(data.substr(30), &inBuffer), 0);
    EXPECT_EQ(inBuffer, 0);
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, data.substr(0, 40));
    EXPECT_EQ(sent[0].target, 0x8000u);
    EXPECT_EQ(sent[1].bytes, data.substr(40));
    EXPECT_EQ(sent[1].target, 0x9000u);
    EXPECT_EQ(kobu::FifoCount(&Out(out_)->requests), 0u);
}

// A write into an empty ring serves the requests it covers whole straight
// from the caller's bytes and keeps the rest, exactly as the way through the
// ring: same transfers, same counts, same bytes left; the next write, with
// bytes already buffered, takes that way.
TEST_F(WritingTest, WriteIntoAnEmptyRingServesWhatItCoversAndKeepsTheRest) {
    Request(p_, kChan, 0x8000, 4, 1);
    Request(p_, kChan, 0x9000, 7, 2);
    Request(p_, kChan, 0xA000, 5, 3);
    int32_t inBuffer = 0;
    std::string data = Pattern(31);
    ASSERT_EQ(Write(data.substr(0, 15), &inBuffer), 0);
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, data.substr(0, 4));
    EXPECT_EQ(sent[0].target, 0x8000u);
    EXPECT_EQ(sent[0].notify, 1u);
    EXPECT_EQ(sent[1].bytes, data.substr(4, 7));
    EXPECT_EQ(sent[1].target, 0x9000u);
    EXPECT_EQ(inBuffer, 4 - 5);
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 4u);
    EXPECT_EQ(Out(out_)->sendCount, 2u);
    EXPECT_EQ(Out(out_)->requestedBytes, 5u);
    // Bytes buffered come first: the waiting request takes them and one more.
    ASSERT_EQ(Write(data.substr(15), &inBuffer), 0);
    sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].bytes, data.substr(11, 5));
    EXPECT_EQ(sent[2].partial, 0);
    EXPECT_EQ(inBuffer, 15);
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 15u);
}

// Host buffers of one size fail: serving stops at the request needing one,
// its bytes stay buffered, the write gives -1 with the bytes in the buffer
// told, and a flush sends them later.
size_t gFailingSize = 0;
void *FailSized(size_t n) { return n == gFailingSize ? nullptr : kobu::kDefaultPlatform.allocate(n); }

TEST_F(WritingTest, FailedHostBufferInAWriteIntoAnEmptyRingKeepsTheUnservedBytes) {
    Request(p_, kChan, 0x8000, 4, 1);
    Request(p_, kChan, 0x9000, 9, 2);  // its host buffer: 12 bytes (whole words) behind the size header
    int32_t inBuffer = 0;
    std::string data = Pattern(15);
    kobu::ReleaseCachedBlocks();
    gFailingSize = kobu::kHostBufferHeader + 12;
    kobu::gPlatform.allocate = FailSized;
    EXPECT_EQ(Write(data, &inBuffer), -1);
    kobu::gPlatform.allocate = kobu::kDefaultPlatform.allocate;
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, data.substr(0, 4));
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 11u);
    EXPECT_EQ(inBuffer, 11 - 9);
    ASSERT_EQ(KOBU_Flush(out_), 0);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes, data.substr(4, 9));
    EXPECT_EQ(sent[1].partial, 0);
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 2u);
}

TEST_F(WritingTest, FlushSendsWhatIsThereToTheOldestRequest) {
    int32_t inBuffer = 0;
    std::string data = Pattern(30);
    ASSERT_EQ(Write(data, &inBuffer), 0);
    // No request: nothing is sent.
    ASSERT_EQ(KOBU_Flush(out_), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 30u);
    Request(p_, kChan, 0x8000, 100, 7);
    Request(p_, kChan, 0x9000, 10, 8);
    ASSERT_EQ(KOBU_Flush(out_), 0);
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, data);
    EXPECT_EQ(sent[0].target, 0x8000u);
    EXPECT_EQ(sent[0].partial, 1);
    EXPECT_EQ(kobu::FifoCount(&Out(out_)->requests), 1u);
    ASSERT_EQ(KOBU_Write_Status(out_, &inBuffer), 0);
    EXPECT_EQ(inBuffer, -10);
    // An empty ring sends nothing either.
    ASSERT_EQ(KOBU_Flush(out_), 0);
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(WritingTest, FailedHostBufferKeepsBytesAndFlushSendsNoMoreThanAsked) {
    Request(p_, kChan, 0x8000, 10, 1);
    int32_t inBuffer = 0;
    std::string data = Pattern(25);
    FailAllocation(1);  // the host buffer of the serve
    EXPECT_EQ(Write(data, &inBuffer), -1);
    StopFailing();
    EXPECT_EQ(inBuffer, 15);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(KOBU_Flush(out_), 0);
    std::vector<Transfer> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, data.substr(0, 10));
    EXPECT_EQ(sent[0].partial, 0);
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 15u);
}

TEST_F(WritingTest, ClosedChannelRefusesHostCallsUntilReopened) {
    int32_t inBuffer = 0;
    ASSERT_EQ(Write("abc", &inBuffer), 0);
    ASSERT_EQ(KOBU_CloseChannel(out_), 0);
    inBuffer = 99;
    EXPECT_EQ(Write("def", &inBuffer), -9);
    EXPECT_EQ(KOBU_Write_Status(out_, &inBuffer), -9);
    EXPECT_EQ(inBuffer, 99);
    EXPECT_EQ(KOBU_Flush(out_), -9);
    EXPECT_EQ(KOBU_ResetChannel(out_), -9);
    // The target is still served from what was written before.
    Request(p_, kChan, 0x8000, 2, 1);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].bytes, "ab");
    void *again = Open(p_, KOBU_CHANNEL_OUTPUT, "out", kChan);
    ASSERT_EQ(again, out_);
    ASSERT_EQ(KOBU_Write_Status(out_, &inBuffer), 0);
    EXPECT_EQ(inBuffer, 1);
    ASSERT_EQ(Write("de", &inBuffer), 0);
    EXPECT_EQ(inBuffer, 3);
    // Reset drops requests and bytes.
    Request(p_, kChan, 0x8000, 50, 1);
    ASSERT_EQ(KOBU_ResetChannel(out_), 0);
    ASSERT_EQ(KOBU_Write_Status(out_, &inBuffer), 0);
    EXPECT_EQ(inBuffer, 0);
    EXPECT_EQ(Out(out_)->sendCount, 0u);
}

TEST_F(WritingTest, ArgumentAndKindChecks) {
    void *in = Open(p_, KOBU_CHANNEL_INPUT, "in", kChan);
    int32_t inBuffer = 0;
    EXPECT_EQ(KOBU_Write(nullptr, 1, "x", &inBuffer), -1);
    EXPECT_EQ(KOBU_Write(out_, -1, "x", &inBuffer), -1);
    EXPECT_EQ(KOBU_Write(out_, 1, nullptr, &inBuffer), -1);
    EXPECT_EQ(KOBU_Write(out_, 1, "x", nullptr), -1);
    EXPECT_EQ(KOBU_Write(in, 1, "x", &inBuffer), -4);
    EXPECT_EQ(KOBU_Write_Status(nullptr, &inBuffer), -3);
    EXPECT_EQ(KOBU_Write_Status(out_, nullptr), -1);
    EXPECT_EQ(KOBU_Write_Status(in, &inBuffer), -4);
    EXPECT_EQ(KOBU_Flush(nullptr), -3);
    uint32_t bogus[12] = {7, 0, p_.id};
    EXPECT_EQ(KOBU_Flush(bogus), -4);
    EXPECT_EQ(KOBU_Write_Status(bogus, &inBuffer), -4);
    EXPECT_EQ(kobu::RingCount(Out(out_)->ring), 0u);
    SimUnregister(p_.sim);
    EXPECT_EQ(KOBU_Write(out_, 1, "x", &inBuffer), -3);
    EXPECT_EQ(KOBU_Write_Status(out_, &inBuffer), -3);
    EXPECT_EQ(KOBU_Flush(out_), -3);
}

// One record per call: WRITE with ChanAddr and BeforeStatus 0 at the three
// early exits and the real values otherwise (also when closed), with a dump of
// the bytes offered; WRITESTATUS with the value reported; FLUSH with ChanAddr
// 0 only at the -3 exits.
TEST_F(WritingTest, WriteStatusAndFlushAreTracedOncePerCall) {
    void *in = Open(p_, KOBU_CHANNEL_INPUT, "in", kChan);
    int32_t inBuffer = 0;
    ASSERT_EQ(Write(Pattern(30), &inBuffer), 0);
    Request(p_, kChan, 0x8000, 100, 1);
    StartTraceCapture(KOBU_TRACE_WRITE | KOBU_TRACE_WRITESTATUS | KOBU_TRACE_FLUSH);
    const char *data = "abc";
    auto write = [&](const void *id, int32_t n, const void *bytes, uint32_t chan, int32_t before) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "KOBU_Write: id:%s NumBytes:%d \n\t\tDisplayBuffer:%s BytesInBuffer:%s\n\t\tChanAddr:0x%x "
                      "BeforeStatus:%d\n",
                      HexOf(id).c_str(), n, HexOf(bytes).c_str(), HexOf(&inBuffer).c_str(), chan, before);
        return std::string(text);
    };
    const std::string dump = "\t61 62 63 \n";
    EXPECT_EQ(KOBU_Write(nullptr, 3, data, &inBuffer), -1);
    EXPECT_EQ(TakeTrace(), write(nullptr, 3, data, 0, 0) + dump);
    EXPECT_EQ(KOBU_Write(in, 3, data, &inBuffer), -4);
    EXPECT_EQ(TakeTrace(), write(in, 3, data, 0, 0) + dump);
    EXPECT_EQ(KOBU_Write(out_, 3, data, &inBuffer), 0);
    EXPECT_EQ(TakeTrace(), write(out_, 3, data, kChan, -70) + dump);

    auto status = [&](const void *id, int32_t reported, const char *rc) {
        return "KOBU_WriteStatus: id:" + HexOf(id) + " \n\t\tpBytesInBuffer:" + HexOf(&inBuffer) +
               " BytesInBuffer:" + std::to_string(reported) + " rc:" + rc + "\n";
    };
    EXPECT_EQ(KOBU_Write_Status(out_, &inBuffer), 0);
    EXPECT_EQ(TakeTrace(), status(out_, -67, "0x0"));
    EXPECT_EQ(KOBU_Write_Status(in, &inBuffer), -4);
    EXPECT_EQ(TakeTrace(), status(in, 0, "0xfffffffc"));

    auto flush = [](const void *id, const char *rc, uint32_t chan) {
        char text[128];
        std::snprintf(text, sizeof text, "KOBU_Flush: id:%s rc:%s ChanAddr:0x%x\n", HexOf(id).c_str(), rc, chan);
        return std::string(text);
    };
    EXPECT_EQ(KOBU_Flush(nullptr), -3);
    EXPECT_EQ(TakeTrace(), flush(nullptr, "0xfffffffd", 0));
    EXPECT_EQ(KOBU_Flush(out_), 0);
    EXPECT_EQ(TakeTrace(), flush(out_, "0x0", kChan));

    ASSERT_EQ(KOBU_CloseChannel(out_), 0);
    EXPECT_EQ(KOBU_Write(out_, 3, data, &inBuffer), -9);
    EXPECT_EQ(TakeTrace(), write(out_, 3, data, kChan, 0) + dump);
    EXPECT_EQ(KOBU_Write_Status(out_, &inBuffer), -9);
    EXPECT_EQ(TakeTrace(), status(out_, 0, "0xfffffff7"));
    EXPECT_EQ(KOBU_Flush(out_), -9);
    EXPECT_EQ(TakeTrace(), flush(out_, "0xfffffff7", kChan));
    StopTraceCapture();
}

}  // namespace
