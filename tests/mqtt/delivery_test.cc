// delivery_test.cc - the MQTT bridge's promises: to-target bytes without loss, the in-flight bound,
// a broker restart at QoS 1, the persistent session.
#include "mqtt/mqtt_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

namespace mqtt_session {
namespace {

using ToTarget = MqttTest;

// What a harness publishes reaches the target in order; while the target
// does not read, KOBU_Write refuses and the bytes wait in the bridge (the
// socket is left unread once the queue is full); nothing is lost.
TEST_F(ToTarget, BytesReachTheTargetThroughRefusalsWithoutLoss) {
    KOBU_MqttOptions o = Options(broker_.port);
    o.toTargetQueue = 4096;
    CreateBridge(o);
    void *out = OpenOutput(kOut);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, "cmd", kOut), KOBU_MQTT_OK);
    std::string topic = Topic(out);
    EXPECT_EQ(topic, std::string(kPrefix) + "/" + kBoard + "/" + std::to_string(SimProcID(sim_)) + "/cmd/to-target");
    ASSERT_TRUE(PollUntil([&] { return Status().inflightMessages == 0; }));

    Client harness;
    ASSERT_TRUE(StartClient(&harness, "harness", broker_.port, {}, false));
    ASSERT_TRUE(PollUntil([&] { return harness.connected; }, {&harness}));
    // 40 messages of 700 bytes: far more than the channel's own room and
    // the bridge's queue of 4096 bytes.
    Bytes all;
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes m = Pattern(700, 100 + i);
        ASSERT_EQ(Publish(&harness, topic, m), MOSQ_ERR_SUCCESS);
        all.insert(all.end(), m.begin(), m.end());
    }
    // No reader: the channel fills, the bridge queues up to its bound and
    // then leaves the socket unread, so the broker keeps the rest.
    ASSERT_TRUE(PollUntil([&] { return Stats(out).queued >= o.toTargetQueue; }, {&harness}));
    for (int i = 0; i < 200; ++i) {
        KOBU_MqttPoll(bridge_, 1);
        PollClient(&harness);
    }
    KOBU_MqttChannelStats s = Stats(out);
    EXPECT_GE(s.queued, o.toTargetQueue);
    EXPECT_LT(s.received, 40u) << "the socket was read on while the queue was full";
    EXPECT_EQ(s.refused, 0u);

    // The target reads 256 bytes at a time: everything arrives, in order.
    Bytes got = TargetReads(all.size(), 256, {&harness});
    ASSERT_EQ(got.size(), all.size());
    EXPECT_EQ(got, all);
    s = Stats(out);
    EXPECT_EQ(s.received, 40u);
    EXPECT_EQ(s.written, all.size());
    EXPECT_EQ(s.queued, 0u);
}

// A message over the bound is refused with one line and never queued; a
// retained command left on the topic is never written (it would be at every
// subscription); the next good message goes through.
TEST_F(ToTarget, OversizeAndRetainedMessagesAreRefused) {
    void *out = OpenOutput(kOut);
    std::string topic = std::string(kPrefix) + "/" + kBoard + "/" + std::to_string(SimProcID(sim_)) + "/cmd/to-target";
    Client harness;
    ASSERT_TRUE(StartClient(&harness, "harness", broker_.port, {}, false));
    ASSERT_TRUE(PollUntil([&] { return harness.connected; }, {&harness}));
    ASSERT_EQ(Publish(&harness, topic, Pattern(10, 2), true), MOSQ_ERR_SUCCESS);
    for (int i = 0; i < 20; ++i) PollClient(&harness);

    KOBU_MqttOptions o = Options(broker_.port);
    o.toTargetQueue = 1000;
    CreateBridge(o);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, "cmd", kOut), KOBU_MQTT_OK);
    ASSERT_EQ(Topic(out), topic);
    ASSERT_TRUE(PollUntil([&] { return Status().inflightMessages == 0; }));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(Publish(&harness, topic, Pattern(1001, 1)), MOSQ_ERR_SUCCESS);
    Bytes good = Pattern(1000, 3);
    ASSERT_EQ(Publish(&harness, topic, good), MOSQ_ERR_SUCCESS);
    bool taken = PollUntil([&] { return Stats(out).received + Stats(out).refused >= 2; }, {&harness});
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(taken);
    EXPECT_EQ(Stats(out).refused, 1u);
    EXPECT_EQ(Stats(out).received, 1u);
    EXPECT_EQ(Stats(out).written + Stats(out).queued, good.size());
    EXPECT_NE(said.find("refusing a message of 1001 bytes"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(TargetReads(good.size(), 500, {&harness}), good);
}

// A message written whole before the target asked, its channel then
// removed and mapped again: the new mapping still flushes it when a read
// request comes (it used to wait for the next message).
TEST_F(ToTarget, MessageWrittenBeforeARemappingStillReachesTheTarget) {
    CreateBridge(Options(broker_.port));
    void *out = OpenOutput(kOut);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, "cmd", kOut), KOBU_MQTT_OK);
    std::string topic = Topic(out);
    ASSERT_TRUE(PollUntil([&] { return Status().inflightMessages == 0; }));
    Client harness;
    ASSERT_TRUE(StartClient(&harness, "harness", broker_.port, {}, false));
    ASSERT_TRUE(PollUntil([&] { return harness.connected; }, {&harness}));
    Bytes m = Pattern(10, 4);
    ASSERT_EQ(Publish(&harness, topic, m), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(PollUntil([&] { return Stats(out).written == m.size(); }, {&harness}));
    ASSERT_EQ(KOBU_MqttRemove(bridge_, out), KOBU_MQTT_OK);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, "cmd", kOut), KOBU_MQTT_OK);
    // The target asks for more than the message: only a flush hands it over.
    ASSERT_EQ(SimSendReadRequest(sim_, kOut, kTargetBuffer, 64, 7), 0);
    PollUntil([&] { return Transferred().size() >= m.size(); }, {&harness}, [&] { SimPoll(sim_); });
    EXPECT_EQ(Transferred(), m);
}

using Delivery = MqttTest;

// TCP sockets of this process left corked (TCP_CORK) after a call: a cork
// left on would hold small messages back for up to 200 ms.
int CorkedSockets() {
    int corked = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        int on = 0;
        socklen_t size = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &size) == 0 && on != 0) ++corked;
    }
    return corked;
}

// A poll round that publishes corks the socket for the round only.
TEST_F(Delivery, APollRoundLeavesNoSocketCorked) {
    CreateBridge(Options(broker_.port));
    void *in = OpenInput(kIn, "adc");
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_OK);
    for (uint32_t round = 0; round < 20; ++round) {
        for (uint32_t i = 0; i < 10; ++i) {
            Bytes m = Pattern(16, round * 10 + i);
            ASSERT_EQ(SimSendMessage(sim_, kIn, m.data(), m.size()), 0);
        }
        KOBU_MqttPoll(bridge_, 0);
        ASSERT_EQ(CorkedSockets(), 0) << "round " << round;
    }
    ASSERT_TRUE(PollUntil([&] { return Stats(in).acknowledged == 200; }));
}

// While the broker does not acknowledge, the bridge holds at most its bound
// of messages and stops reading the channel; the rest waits in libkobu.
TEST_F(Delivery, InflightBoundStopsReadingTheChannel) {
    KOBU_MqttOptions o = Options(broker_.port);
    o.maxInflightMessages = 8;
    CreateBridge(o);
    void *in = OpenInput(kIn, "adc");
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_OK);
    ASSERT_TRUE(PollUntil([&] { return Status().inflightMessages == 0; }));
    kill(broker_.pid, SIGSTOP);
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes m = Pattern(64, i);
        ASSERT_EQ(SimSendMessage(sim_, kIn, m.data(), m.size()), 0);
    }
    for (int i = 0; i < 100; ++i) KOBU_MqttPoll(bridge_, 1);
    KOBU_MqttChannelStats held = Stats(in);
    uint32_t left = 0;
    KOBU_GetNumMsgs(in, &left);
    kill(broker_.pid, SIGCONT);
    EXPECT_EQ(held.published, 8u);
    EXPECT_EQ(held.held, 8u);
    EXPECT_EQ(Status().inflightMessages, 8u);
    ASSERT_TRUE(PollUntil([&] { return Stats(in).acknowledged == 20; }));
    EXPECT_EQ(Stats(in).published, 20u);
}

// A broker killed with messages unacknowledged and started again (with its
// persistence): libmosquitto sends them again in the persistent session,
// the subscriber gets every seq from 1 to N (dropping the duplicates), and
// nothing published after the restart is lost.
TEST_F(Delivery, BrokerRestartLosesNothingAtQos1) {
    StopBroker(&broker_, SIGKILL);
    BrokerConfig persistent;
    persistent.persistence = true;
    ASSERT_TRUE(StartBroker(&broker_, persistent)) << broker_.error;
    CreateBridge(Options(broker_.port));
    void *in = OpenInput(kIn, "adc");
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_OK);
    std::string topic = Topic(in);
    Client sub;
    ASSERT_TRUE(StartClient(&sub, "sub-restart", broker_.port, {topic}));
    ASSERT_TRUE(PollUntil([&] { return sub.subscribed > 0; }, {&sub}));

    std::vector<Bytes> sent;
    auto send = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            sent.push_back(Pattern(100 + sent.size() % 300, static_cast<uint32_t>(sent.size())));
            ASSERT_EQ(SimSendMessage(sim_, kIn, sent.back().data(), sent.back().size()), 0);
        }
    };
    send(20);
    ASSERT_TRUE(PollUntil([&] { return Stats(in).acknowledged == 20; }, {&sub}));
    // The subscriber's session is on disk whenever the broker saved last; saved now.
    ASSERT_TRUE(SaveBroker(&broker_));
    // The broker stops answering: these are written but never acknowledged.
    kill(broker_.pid, SIGSTOP);
    send(15);
    for (int i = 0; i < 50; ++i) KOBU_MqttPoll(bridge_, 1);
    EXPECT_EQ(Stats(in).held, 15u) << "the messages should be held unacknowledged";
    StopBroker(&broker_, SIGKILL);
    ASSERT_TRUE(RestartBroker(&broker_)) << broker_.error;
    ASSERT_TRUE(PollUntil([&] { return Status().connected == 1 && Status().connects == 2; }, {&sub}));
    EXPECT_EQ(Status().sessionPresent, 1u);
    send(15);
    ASSERT_TRUE(PollUntil([&] { return Stats(in).acknowledged == 50; }, {&sub}));
    ASSERT_TRUE(PollUntil([&] { return Deduplicated(sub, topic).size() == sent.size(); }, {&sub}))
        << Deduplicated(sub, topic).size() << " of " << sent.size() << ": " << [&] {
               std::string seqs;
               for (const Received &r : On(sub, topic)) seqs += std::to_string(r.seq) + " ";
               return seqs;
           }();
    std::vector<Received> kept = Deduplicated(sub, topic);
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(kept[i].seq, i + 1);
        ASSERT_EQ(Bytes(kept[i].payload.begin() + 16, kept[i].payload.end()), sent[i]) << "seq " << i + 1;
    }
    EXPECT_EQ(Stats(in).refused, 0u);
}

// The session outlives the bridge: a bridge of the same board finds it, and
// what a harness sent to the target while no bridge was there arrives.
TEST_F(Delivery, ToTargetMessagesWaitForTheNextBridge) {
    void *out = OpenOutput(kOut);
    CreateBridge(Options(broker_.port));
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, "cmd", kOut), KOBU_MQTT_OK);
    std::string topic = Topic(out);
    ASSERT_TRUE(PollUntil([&] { return Status().inflightMessages == 0; }));
    EXPECT_EQ(Status().sessionPresent, 0u);
    ASSERT_EQ(KOBU_MqttDestroy(bridge_), KOBU_MQTT_OK);
    bridge_ = nullptr;

    Client harness;
    ASSERT_TRUE(StartClient(&harness, "harness", broker_.port, {}, false));
    ASSERT_TRUE(PollUntil([&] { return harness.connected; }, {&harness}));
    Bytes command = Pattern(300, 9);
    ASSERT_EQ(Publish(&harness, topic, command), MOSQ_ERR_SUCCESS);
    for (int i = 0; i < 20; ++i) PollClient(&harness);

    CreateBridge(Options(broker_.port));
    EXPECT_EQ(Status().sessionPresent, 1u);
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, out, "cmd", kOut), KOBU_MQTT_OK);
    EXPECT_EQ(TargetReads(command.size(), 300, {&harness}), command);
}

}  // namespace
}  // namespace mqtt_session
