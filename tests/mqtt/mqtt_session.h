// mqtt_session.h - the session of the MQTT bridge tests: a subscriber and publisher written with
// libmosquitto alone (MQTT 5), and a fixture with a broker, a registered simulated Zorin processor
// in memory mode and a bridge.
#ifndef KOBU_TESTS_MQTT_SESSION_H
#define KOBU_TESTS_MQTT_SESSION_H

#include "kobu_mqtt.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mqtt/broker.h"
#include "sim_driver.h"

namespace mqtt_session {

using Bytes = std::vector<uint8_t>;

// ---- a plain MQTT client ------------------------------------------------------------

struct Received {
    std::string topic;
    Bytes payload;
    bool retained;
    uint64_t seq;  // the "seq" user property; 0 when there is none
};

struct Client {
    mosquitto *mosq = nullptr;
    std::vector<Received> got;
    bool connected = false;
    int connack = -1;
    int subscribed = 0;                // SUBACKs received
    std::vector<std::string> filters;  // subscribed again on every connect
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() {
        if (mosq != nullptr) mosquitto_destroy(mosq);
    }
};

inline void OnClientConnect(mosquitto *m, void *context, int rc, int, const mosquitto_property *) {
    Client *c = static_cast<Client *>(context);
    c->connack = rc;
    c->connected = rc == 0;
    if (rc != 0) return;
    for (const std::string &f : c->filters) mosquitto_subscribe_v5(m, nullptr, f.c_str(), 1, 0, nullptr);
}

inline void OnClientSubscribe(mosquitto *, void *context, int, int, const int *, const mosquitto_property *) {
    static_cast<Client *>(context)->subscribed += 1;
}

inline void OnClientDisconnect(mosquitto *, void *context, int, const mosquitto_property *) {
    static_cast<Client *>(context)->connected = false;
}

inline void OnClientMessage(mosquitto *, void *context, const mosquitto_message *m, const mosquitto_property *props) {
    Received r;
    r.topic = m->topic;
    const uint8_t *p = static_cast<const uint8_t *>(m->payload);
    r.payload.assign(p, p + m->payloadlen);
    r.retained = m->retain;
    r.seq = 0;
    char *name = nullptr, *value = nullptr;
    const mosquitto_property *at = props;
    bool first = true;
    while ((at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, !first)) != nullptr) {
        first = false;
        if (std::strcmp(name, "seq") == 0) r.seq = std::strtoull(value, nullptr, 10);
        std::free(name);
        std::free(value);
        name = value = nullptr;
    }
    static_cast<Client *>(context)->got.push_back(r);
}

// Connects a client (MQTT 5; persistent: clean start off and a day's session)
// that subscribes to filters at QoS 1 on every connect.
inline bool StartClient(Client *c, const std::string &id, uint16_t port, std::vector<std::string> filters,
                        bool persistent = true) {
    c->filters = std::move(filters);
    c->mosq = mosquitto_new(id.c_str(), !persistent, c);
    if (c->mosq == nullptr) return false;
    mosquitto_int_option(c->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(c->mosq, OnClientConnect);
    mosquitto_disconnect_v5_callback_set(c->mosq, OnClientDisconnect);
    mosquitto_message_v5_callback_set(c->mosq, OnClientMessage);
    mosquitto_subscribe_v5_callback_set(c->mosq, OnClientSubscribe);
    mosquitto_property *props = nullptr;
    if (persistent) mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 86400);
    int rc = mosquitto_connect_bind_v5(c->mosq, "127.0.0.1", port, 30, nullptr, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

// One short round of the client's socket work; connects again when the
// connection is gone.
inline void PollClient(Client *c) {
    if (mosquitto_loop(c->mosq, 1, 1) != MOSQ_ERR_SUCCESS && !c->connected) mosquitto_reconnect(c->mosq);
}

inline int Publish(Client *c, const std::string &topic, const Bytes &payload, bool retain = false) {
    return mosquitto_publish_v5(c->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                retain, nullptr);
}

// The messages of one topic in arrival order.
inline std::vector<Received> On(const Client &c, const std::string &topic) {
    std::vector<Received> out;
    for (const Received &r : c.got) {
        if (r.topic == topic) out.push_back(r);
    }
    return out;
}

// What a subscriber keeps of a topic: each message whose seq is greater
// than the last kept (the duplicates QoS 1 allows are dropped).
inline std::vector<Received> Deduplicated(const Client &c, const std::string &topic) {
    std::vector<Received> out;
    uint64_t last = 0;
    for (const Received &r : On(c, topic)) {
        if (r.seq > last) {
            out.push_back(r);
            last = r.seq;
        }
    }
    return out;
}

inline std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Deterministic bytes: stream seed, n of them.
inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

inline uint64_t Le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// ---- the session -------------------------------------------------------------------

constexpr uint32_t kIn = 0x100;
constexpr uint32_t kOut = 0x300;
constexpr uint32_t kTargetBuffer = 0x4000;
constexpr const char *kPrefix = "lab/bench";
constexpr const char *kBoard = "b1";

class MqttTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }

    // A broker, then a registered, enabled Zorin processor in memory mode with its link up.
    void SetUp() override {
        ASSERT_TRUE(StartBroker(&broker_, BrokerConfig())) << broker_.error;
        StartHost();
    }

    void StartHost() {
        HpidRecord *entry = nullptr;
        ASSERT_EQ(KOBU_Init("board", "cpu", &hpid_, &entry), 0);
        ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 8, 1), 0);
        sim_ = SimCreate(hpid_, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
        ASSERT_NE(SimRegister(sim_), nullptr);
        ASSERT_EQ(KOBU_Enable(hpid_), 0);
        ASSERT_EQ(SimConnectLink(sim_), 0);
    }

    void TearDown() override {
        KOBU_MqttDestroy(bridge_);
        for (void *channel : inputs_) KOBU_CloseChannel(channel);
        if (hpid_ != nullptr) {
            KOBU_Disable(hpid_);
            SimUnregister(sim_);
            KOBU_Quit(hpid_);
            SimDestroy(sim_);
        }
    }

    KOBU_MqttOptions Options(uint16_t port, const char *scheme = "mqtt") {
        KOBU_MqttOptions o;
        KOBU_MqttDefaults(&o);
        url_ = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + kPrefix;
        o.url = url_.c_str();
        o.board = kBoard;
        o.reconnectMinMs = 50;
        o.reconnectMaxMs = 200;
        return o;
    }

    void CreateBridge(const KOBU_MqttOptions &o) { ASSERT_EQ(KOBU_MqttCreate(&o, &bridge_), KOBU_MQTT_OK); }

    void *OpenInput(uint32_t address, const char *name) {
        void *channel = nullptr;
        EXPECT_EQ(KOBU_OpenChannel(hpid_, KOBU_CHANNEL_INPUT, name, address, &channel, 0), 0);
        inputs_.push_back(channel);
        return channel;
    }

    void *OpenOutput(uint32_t address) {
        void *channel = nullptr;
        EXPECT_EQ(KOBU_OpenChannel(hpid_, KOBU_CHANNEL_OUTPUT, "out", address, &channel, 0), 0);
        return channel;
    }

    std::string Topic(void *channel) {
        char topic[512];
        EXPECT_EQ(KOBU_MqttTopic(bridge_, channel, topic, sizeof topic), KOBU_MQTT_OK);
        return topic;
    }

    KOBU_MqttChannelStats Stats(void *channel) {
        KOBU_MqttChannelStats s{};
        EXPECT_EQ(KOBU_MqttGetChannelStats(bridge_, channel, &s), KOBU_MQTT_OK);
        return s;
    }

    KOBU_MqttStatus Status() {
        KOBU_MqttStatus s{};
        EXPECT_EQ(KOBU_MqttGetStatus(bridge_, &s), KOBU_MQTT_OK);
        return s;
    }

    // Polls the bridge (when there is one), the clients and the between
    // step until done() or the safety net of 15 s.
    bool PollUntil(const std::function<bool()> &done, std::vector<Client *> clients = {},
                   const std::function<void()> &between = {}) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            if (bridge_ != nullptr) {
                EXPECT_EQ(KOBU_MqttPoll(bridge_, 1), KOBU_MQTT_OK);
            }
            for (Client *c : clients) PollClient(c);
            if (between) between();
            if (done()) return true;
        }
        return false;
    }

    // Sends data on channel address chan as messages of up to piece bytes.
    void SendMessages(uint32_t chan, const Bytes &data, size_t piece) {
        for (size_t at = 0; at < data.size(); at += piece) {
            size_t n = std::min(piece, data.size() - at);
            ASSERT_EQ(SimSendMessage(sim_, chan, data.data() + at, n), 0);
        }
    }

    // The bytes of every transfer the target has taken so far, in order.
    Bytes Transferred() {
        Bytes got;
        for (const SimRequest &r : sim_->requests) {
            if (r.code == KOBU_REQ_TRANSFER) got.insert(got.end(), r.data.begin(), r.data.end());
        }
        return got;
    }

    // The target reads: a read request of bsize bytes (less for the last
    // bytes wanted) whenever the last one was answered, while the bridge and the clients are polled, until
    // `want` bytes have come (or the safety net).
    Bytes TargetReads(size_t want, uint32_t bsize, std::vector<Client *> clients = {}) {
        size_t asked = SimCount(sim_, KOBU_REQ_TRANSFER);
        bool waiting = false;
        PollUntil(
            [&] { return Transferred().size() >= want; }, clients,
            [&] {
                size_t have = Transferred().size();
                if ((!waiting || asked != SimCount(sim_, KOBU_REQ_TRANSFER)) && have < want) {
                    asked = SimCount(sim_, KOBU_REQ_TRANSFER);
                    uint32_t n = static_cast<uint32_t>(std::min<size_t>(bsize, want - have));
                    EXPECT_EQ(SimSendReadRequest(sim_, kOut, kTargetBuffer, n, 7), 0);
                    waiting = true;
                }
                SimPoll(sim_);
            });
        return Transferred();
    }

    Broker broker_;
    HpidRecord *hpid_ = nullptr;
    SimDriver *sim_ = nullptr;
    KOBU_Mqtt *bridge_ = nullptr;
    std::string url_;
    std::vector<void *> inputs_;
};

}  // namespace mqtt_session

#endif
