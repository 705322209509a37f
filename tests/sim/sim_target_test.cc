// Tests of the scripted target program: both directions through the server
// for every family and both delivery paths, the flow pause and the channel
// enable words, detection of bad deliveries, and the config rules.
#include "sim_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Host {
    HpidRecord *hpid = nullptr;
    SimTarget *target = nullptr;
    std::vector<void *> inputs;
    void *output = nullptr;
};

// One processor with its target attached and enabled in memory mode, input
// channels open and enabled in target memory, one output channel open.
Host StartTarget(const SimTargetConfig &config) {
    Host h;
    HpidRecord *entry = nullptr;
    EXPECT_EQ(KOBU_Init("board", "cpu", &h.hpid, &entry), 0);
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 4096, 4, 1), 0);
    h.target = SimTargetCreate(h.hpid, config);
    EXPECT_NE(h.target, nullptr);
    EXPECT_TRUE(SimTargetAttach(h.target));
    EXPECT_EQ(KOBU_Enable(h.hpid), 0);
    uint32_t endian = h.target->sim->instance->Endian;
    for (const SimTargetInput &in : h.target->inputs) {
        void *ch = nullptr;
        EXPECT_EQ(KOBU_OpenChannel(h.hpid, KOBU_CHANNEL_INPUT, "in", in.address, &ch, endian), 0);
        EXPECT_EQ(KOBU_EnableChannel(h.hpid, 0, in.address), 0);
        h.inputs.push_back(ch);
    }
    if (!h.target->outputs.empty()) {
        EXPECT_EQ(KOBU_OpenChannel(h.hpid, KOBU_CHANNEL_OUTPUT, "out", h.target->outputs[0].address, &h.output,
                                  endian),
                  0);
    }
    return h;
}

void StopTarget(Host *h) {
    for (void *ch : h->inputs) KOBU_CloseChannel(ch);
    if (h->output != nullptr) KOBU_CloseChannel(h->output);
    KOBU_Disable(h->hpid);
    SimTargetDetach(h->target);
    KOBU_Quit(h->hpid);
    SimTargetDestroy(h->target);
}

// Reads every message available on input i and checks it against the
// generator; returns the number read, or -1 on the first mismatch.
int ReadAndCheck(Host *h, size_t i, uint32_t *seq, uint64_t *samples) {
    int count = 0;
    uint32_t length = 0;
    uint32_t proc = SimTargetProcID(h->target);
    while (KOBU_GetMsgLength(h->inputs[i], &length) == 0) {
        Bytes got(length), want(SimTargetPayloadLength(h->target->config, proc, static_cast<uint32_t>(i), *seq));
        int32_t read = 0;
        if (KOBU_Read(h->inputs[i], static_cast<int32_t>(length), got.data(), &read) != 0) return -1;
        SimTargetPayload(proc, static_cast<uint32_t>(i), *samples, want.data(), static_cast<uint32_t>(want.size()));
        if (got != want) return -1;
        ++*seq;
        *samples += length / 2;
        ++count;
    }
    return count;
}

struct Case {
    const char *name;
    uint32_t family, endian;
    bool mailbox;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"Zorin_little", KOBU_FAMILY_ZORIN, 0, false},        {"Zorin_big", KOBU_FAMILY_ZORIN, 1, false},
    {"Zorin_little_mailbox", KOBU_FAMILY_ZORIN, 0, true}, {"Mavra_big_mailbox", KOBU_FAMILY_MAVRA, 1, true},
    {"Mavra_little", KOBU_FAMILY_MAVRA, 0, false},        {"Kelvo", KOBU_FAMILY_KELVO, 1, false},
    {"Tuvik", KOBU_FAMILY_TUVIK, 1, false},               {"Ploen_little", KOBU_FAMILY_PLOEN, 0, false},
    {"Ploen_big", KOBU_FAMILY_PLOEN, 1, false},
};

class SimTargetRoads : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Targets, SimTargetRoads, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Data messages arrive on every channel exactly as generated, and every byte
// the host writes lands in the target's buffer in order, including the tail
// of a flush, whose partial count the target reads from its count word.
TEST_P(SimTargetRoads, CarryEveryByteBothWays) {
    const Case &c = GetParam();
    SimTargetConfig config = SimTargetDefaults(c.family, c.endian, c.mailbox);
    config.inputs = 2;
    config.rate = 0;  // one message per channel per step
    config.readSize = 96;
    Host h = StartTarget(config);
    SimTarget *t = h.target;
    SimTargetSetStreaming(t, true);
    SimTargetSetReading(t, true);

    uint64_t written = 0;
    std::vector<uint32_t> seq(2, 0);
    std::vector<uint64_t> samples(2, 0);
    for (int step = 0; step < 40; ++step) {
        EXPECT_EQ(SimTargetStep(t, static_cast<uint64_t>(step) * 1000), 0);
        int32_t pending = 0;
        ASSERT_EQ(KOBU_Write_Status(h.output, &pending), 0);
        if (pending < 0) {  // the target waits: write 40 bytes (requests are of 96)
            uint32_t n = std::min<uint32_t>(40, static_cast<uint32_t>(-pending));
            Bytes chunk(n);
            SimTargetHostStream(SimTargetProcID(t), 0, written, chunk.data(), n);
            int32_t held = 0;
            ASSERT_EQ(KOBU_Write(h.output, static_cast<int32_t>(n), chunk.data(), &held), 0);
            written += n;
        }
        for (size_t i = 0; i < 2; ++i) ASSERT_GE(ReadAndCheck(&h, i, &seq[i], &samples[i]), 0) << "input " << i;
    }
    // A tail shorter than the request, flushed: a partial transfer. One more
    // step makes sure a request is out before the target stops asking.
    SimTargetSetStreaming(t, false);
    SimTargetStep(t, 40000);
    SimTargetSetReading(t, false);
    for (int step = 0; step < 10 && !SimTargetIdle(t); ++step) SimTargetStep(t, 40000);
    int32_t pending = 0;
    ASSERT_EQ(KOBU_Write_Status(h.output, &pending), 0);
    ASSERT_LT(pending, -8);
    Bytes tail(8);
    SimTargetHostStream(SimTargetProcID(t), 0, written, tail.data(), 8);
    int32_t held = 0;
    ASSERT_EQ(KOBU_Write(h.output, 8, tail.data(), &held), 0);
    written += 8;
    ASSERT_EQ(KOBU_Flush(h.output), 0);
    SimTargetStep(t, 41000);
    for (size_t i = 0; i < 2; ++i) ASSERT_GE(ReadAndCheck(&h, i, &seq[i], &samples[i]), 0);

    const SimTargetOutput &o = t->outputs[0];
    EXPECT_EQ(o.mismatches, 0u);
    EXPECT_EQ(o.received, written);
    EXPECT_GE(o.transfers, 3u);
    EXPECT_EQ(o.partials, 1u);
    EXPECT_FALSE(o.waiting);
    EXPECT_EQ(t->strayTransfers, 0u);
    EXPECT_EQ(t->pollFailures, 0u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_GT(t->inputs[i].sent, 10u);
        EXPECT_EQ(seq[i], t->inputs[i].sent) << "every message sent was read";
    }
    StopTarget(&h);
}

// Bytes that differ from the stream the target expects are caught, and the
// target goes on with the next request.
TEST(SimTarget, WrongHostBytesAreCounted) {
    SimTargetConfig config = SimTargetDefaults(KOBU_FAMILY_ZORIN, 0, false);
    config.inputs = 0;
    config.readSize = 16;
    Host h = StartTarget(config);
    SimTargetSetReading(h.target, true);
    SimTargetStep(h.target, 0);
    Bytes wrong(16, 0x5A);
    int32_t held = 0;
    ASSERT_EQ(KOBU_Write(h.output, 16, wrong.data(), &held), 0);
    SimTargetStep(h.target, 1000);
    EXPECT_EQ(h.target->outputs[0].transfers, 1u);
    EXPECT_EQ(h.target->outputs[0].mismatches, 1u);
    SimTargetStep(h.target, 2000);
    EXPECT_TRUE(h.target->outputs[0].waiting) << "a new request went out";
    EXPECT_EQ(h.target->outputs[0].requests, 2u);
    StopTarget(&h);
}

// The target sends nothing while the flow is paused or a channel's enable
// word is 0, and sends again once the flow resumes or the channel is enabled.
TEST(SimTarget, HonoursFlowPauseAndEnableWords) {
    SimTargetConfig config = SimTargetDefaults(KOBU_FAMILY_PLOEN, 0, false);
    config.inputs = 2;
    config.outputs = 0;
    config.rate = 1000;  // one per millisecond
    Host h = StartTarget(config);
    SimTarget *t = h.target;
    ASSERT_EQ(KOBU_DisableChannel(h.hpid, 0, t->inputs[1].address), 0);
    SimTargetSetStreaming(t, true);
    SimTargetStep(t, 0);
    SimTargetStep(t, 5000);
    EXPECT_EQ(t->inputs[0].sent, 5u);
    EXPECT_EQ(t->inputs[1].sent, 0u);

    t->sim->flowPaused = true;  // as a pause request (62 with Status 0) leaves it
    SimTargetStep(t, 10000);
    EXPECT_EQ(t->inputs[0].sent, 5u);
    t->sim->flowPaused = false;
    ASSERT_EQ(KOBU_EnableChannel(h.hpid, 0, t->inputs[1].address), 0);
    SimTargetStep(t, 12000);
    EXPECT_EQ(t->inputs[0].sent, 7u) << "no credit builds up while paused";
    EXPECT_EQ(t->inputs[1].sent, 2u);
    StopTarget(&h);
}

TEST(SimTarget, ConfigRules) {
    struct Rule {
        const char *name;
        void (*change)(SimTargetConfig *);
        bool ok;
    };
    const Rule rules[] = {
        {"defaults", [](SimTargetConfig *) {}, true},
        {"mailbox on Mavra", [](SimTargetConfig *c) { c->family = KOBU_FAMILY_MAVRA, c->mailbox = true; }, true},
        {"mailbox on Kelvo", [](SimTargetConfig *c) { c->family = KOBU_FAMILY_KELVO, c->mailbox = true; }, false},
        {"mailbox on Ploen", [](SimTargetConfig *c) { c->family = KOBU_FAMILY_PLOEN, c->mailbox = true; }, false},
        {"family 5", [](SimTargetConfig *c) { c->family = 5; }, false},
        {"size not a multiple of 4", [](SimTargetConfig *c) { c->maxSize = 510; }, false},
        {"sizes reversed", [](SimTargetConfig *c) { c->minSize = 600; }, false},
        {"largest payload", [](SimTargetConfig *c) { c->maxSize = kSimTargetMaxPayload; }, true},
        {"payload too large", [](SimTargetConfig *c) { c->maxSize = kSimTargetMaxPayload + 4; }, false},
        {"read size 0", [](SimTargetConfig *c) { c->readSize = 0; }, false},
        {"read size too large", [](SimTargetConfig *c) { c->readSize = kSimTargetMaxRead + 4; }, false},
        {"negative rate", [](SimTargetConfig *c) { c->rate = -1; }, false},
        {"65 inputs", [](SimTargetConfig *c) { c->inputs = 65; }, false},
    };
    for (const Rule &r : rules) {
        SimTargetConfig c = SimTargetDefaults(KOBU_FAMILY_ZORIN, 0, false);
        r.change(&c);
        EXPECT_EQ(*SimTargetConfigProblem(c) == '\0', r.ok) << r.name;
    }
    HpidRecord record{};
    SimTargetConfig bad = SimTargetDefaults(KOBU_FAMILY_KELVO, 1, true);
    EXPECT_EQ(SimTargetCreate(&record, bad), nullptr);
}

// Lengths stay within the bounds and vary; the waveform continues across messages.
TEST(SimTarget, PayloadsAreDeterministic) {
    SimTargetConfig c = SimTargetDefaults(KOBU_FAMILY_ZORIN, 0, false);
    std::vector<uint32_t> lengths;
    for (uint32_t seq = 0; seq < 200; ++seq) {
        uint32_t n = SimTargetPayloadLength(c, 3, 1, seq);
        EXPECT_TRUE(n >= c.minSize && n <= c.maxSize && n % 4 == 0) << n;
        lengths.push_back(n);
    }
    std::sort(lengths.begin(), lengths.end());
    EXPECT_GT(std::unique(lengths.begin(), lengths.end()) - lengths.begin(), 50);
    Bytes whole(40), first(16), second(24);
    SimTargetPayload(3, 1, 100, whole.data(), 40);
    SimTargetPayload(3, 1, 100, first.data(), 16);
    SimTargetPayload(3, 1, 108, second.data(), 24);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
    Bytes other(40);
    SimTargetPayload(3, 2, 100, other.data(), 40);
    EXPECT_NE(other, whole) << "channels differ";
}

}  // namespace
