// bridge_test.cc - the MQTT bridge against a real broker: up messages, retained info and status, the will.
#include "mqtt/mqtt_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mqtt_session {
namespace {

class UpMessages : public MqttTest, public ::testing::WithParamInterface<bool> {};

// Every message arrives once, byte-exact, in order, with seqs 1..N; the
// framed form carries the seq and the record-file header; the counts agree.
TEST_P(UpMessages, ArriveByteExactInOrderWithTheirSeq) {
    bool framed = GetParam();
    KOBU_MqttOptions o = Options(broker_.port);
    o.framed = framed ? 1 : 0;
    CreateBridge(o);
    void *in = OpenInput(kIn, "adc");
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_OK);
    std::string topic = Topic(in);
    EXPECT_EQ(topic, std::string(kPrefix) + "/" + kBoard + "/" + std::to_string(SimProcID(sim_)) + "/adc");
    Client sub;
    ASSERT_TRUE(StartClient(&sub, "sub-up", broker_.port, {topic}));
    ASSERT_TRUE(PollUntil([&] { return sub.subscribed > 0; }, {&sub}));

    // Sizes from 0 to 900 bytes, the empty message included.
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 60; ++i) {
        sent.push_back(Pattern((i * 37) % 901, i));
        ASSERT_EQ(SimSendMessage(sim_, kIn, sent.back().data(), sent.back().size()), 0);
        if (i % 7 == 0) KOBU_MqttPoll(bridge_, 0);  // some published while others are still coming
    }
    ASSERT_TRUE(PollUntil([&] { return On(sub, topic).size() >= sent.size(); }, {&sub}));
    std::vector<Received> got = On(sub, topic);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_FALSE(got[i].retained);
        if (framed) {
            ASSERT_EQ(got[i].payload.size(), 16 + sent[i].size());
            const uint8_t *p = got[i].payload.data();
            EXPECT_EQ(Le(p, 8), i + 1);
            EXPECT_EQ(Le(p + 8, 2), 8 + sent[i].size());
            EXPECT_EQ(Le(p + 10, 2), SimProcID(sim_));
            EXPECT_EQ(Le(p + 12, 4), kIn);
            EXPECT_EQ(Bytes(p + 16, p + got[i].payload.size()), sent[i]);
        } else {
            EXPECT_EQ(got[i].payload, sent[i]);
        }
    }
    ASSERT_TRUE(PollUntil([&] { return Stats(in).acknowledged == sent.size(); }));
    KOBU_MqttChannelStats s = Stats(in);
    EXPECT_EQ(s.published, sent.size());
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.refused + s.skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(FramedAndRaw, UpMessages, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Framed" : "Raw"; });

using StatusTopic = MqttTest;

// A subscriber that comes later finds the retained info of each channel
// and the status "online"; a clean destroy leaves the retained "gone".
TEST_F(StatusTopic, RetainedInfoAndOnlineThenGoneOnDestroy) {
    CreateBridge(Options(broker_.port));
    void *in = OpenInput(kIn, "adc");
    void *out = OpenOutput(kOut);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_OK);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, nullptr, kOut), KOBU_MQTT_OK);
    EXPECT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_EEXIST);
    ASSERT_TRUE(PollUntil([&] { return Status().inflightMessages == 0; }));

    std::string base = std::string(kPrefix) + "/" + kBoard;
    std::string proc = std::to_string(SimProcID(sim_));
    Client late;
    ASSERT_TRUE(StartClient(&late, "sub-late", broker_.port, {base + "/#"}));
    ASSERT_TRUE(PollUntil([&] { return late.got.size() >= 3; }, {&late}));
    std::string session = Status().session;
    ASSERT_EQ(session.size(), 16u);
    std::vector<Received> status = On(late, base + "/status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(status[0].retained);
    EXPECT_EQ(Text(status[0].payload), "online");
    std::vector<Received> up = On(late, base + "/" + proc + "/adc/info");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_TRUE(up[0].retained);
    EXPECT_EQ(Text(up[0].payload), "{\"board\":\"b1\",\"processor\":" + proc +
                                       ",\"channel\":\"adc\",\"address\":\"0x00000100\",\"direction\":\"up\","
                                       "\"format\":\"framed\",\"session\":\"" + session + "\"}");
    std::vector<Received> down = On(late, base + "/" + proc + "/0x00000300/info");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(Text(down[0].payload), "{\"board\":\"b1\",\"processor\":" + proc +
                                         ",\"channel\":\"0x00000300\",\"address\":\"0x00000300\",\"direction\":"
                                         "\"down\",\"format\":\"raw\",\"session\":\"" + session + "\"}");

    ASSERT_EQ(KOBU_MqttDestroy(bridge_), KOBU_MQTT_OK);
    bridge_ = nullptr;
    ASSERT_TRUE(PollUntil([&] { return On(late, base + "/status").size() >= 2; }, {&late}));
    EXPECT_EQ(Text(On(late, base + "/status").back().payload), "gone");
    // And it stays: a newcomer sees "gone" retained, and no second "gone"
    // from a will came after the clean disconnect.
    Client after;
    ASSERT_TRUE(StartClient(&after, "sub-after", broker_.port, {base + "/status"}, false));
    ASSERT_TRUE(PollUntil([&] { return !after.got.empty(); }, {&after, &late}));
    EXPECT_EQ(Text(after.got[0].payload), "gone");
    EXPECT_TRUE(after.got[0].retained);
    EXPECT_EQ(On(late, base + "/status").size(), 2u);
}

// A host killed with SIGKILL leaves its status "gone" by the connection's will.
TEST_F(StatusTopic, GoneByWillWhenTheHostIsKilled) {
    std::string status = std::string(kPrefix) + "/child/status";
    Client watcher;
    ASSERT_TRUE(StartClient(&watcher, "sub-will", broker_.port, {status}));
    ASSERT_TRUE(PollUntil([&] { return watcher.subscribed > 0; }, {&watcher}));
    KOBU_MqttOptions o = Options(broker_.port);
    o.board = "child";
    void *in = OpenInput(kIn, "adc");
    pid_t child = fork();
    if (child == 0) {
        // The small host: a bridge on the inherited session, polled until killed.
        KOBU_Mqtt *b = nullptr;
        if (KOBU_MqttCreate(&o, &b) != KOBU_MQTT_OK || KOBU_MqttChannel(b, hpid_, in, "adc", kIn) != KOBU_MQTT_OK) {
            _exit(3);
        }
        for (;;) KOBU_MqttPoll(b, 100);
    }
    ASSERT_GT(child, 0);
    bool online = PollUntil([&] { return !On(watcher, status).empty(); }, {&watcher});
    kill(child, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(online);
    EXPECT_EQ(Text(On(watcher, status)[0].payload), "online");
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child ended on its own with " << WEXITSTATUS(wstatus);
    ASSERT_TRUE(PollUntil([&] { return On(watcher, status).size() >= 2; }, {&watcher}));
    EXPECT_EQ(Text(On(watcher, status)[1].payload), "gone");
}

}  // namespace
}  // namespace mqtt_session
