// mqtt_publishers.cc - the publishers of kobu_mqtt_bench: the bridge on a simulated target, and plain libmosquitto.
#include "mqtt_publishers.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bench_world.h"
#include "kobu_mqtt.h"
#include "sim_driver.h"

namespace mqttbench {
namespace {

// User and system CPU time of this process so far.
double CpuSeconds() {
    // Both modes are summed, so time spent in socket calls counts as well. tv_sec and tv_usec are
    // added separately and the microseconds scaled: 1 s + 250000 us gives 1.25.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Stores v as 8 bytes little-endian.
void PutLe64(uint8_t *p, uint64_t v) {
    // Shifting makes the layout independent of the host's byte order: v = 0x0102 stores 02 01 and
    // then six zero bytes.
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes one report in one write, so that the parent reads whole reports.
void SendReport(const Pipes &p, Report r) {
    if (write(p.report[1], &r, sizeof r) != sizeof r) std::perror("report");
}

// Says 'R' and waits for the start; false on a failed write or read.
bool ReadyAndWait(const Pipes &p) {
    char r = 'R', g = 0;
    if (write(p.ready[1], &r, 1) != 1) return false;
    // Nothing is ever written to this pipe. The read returns 0 only at end of file, so it blocks
    // until no process holds go[1] open any more, this child included.
    return read(p.go[0], &g, 1) == 0;
}

// A publisher that cannot set up: 'F' on the ready pipe and a report saying why.
void Fail(const Pipes &p, Report *r, const char *why) {
    // r->index must be set before this call, because the text starts with the board name made from
    // it.
    std::snprintf(r->error, sizeof r->error, "%s: %s", BoardOf(r->index).c_str(), why);
    char f = 'F';
    if (write(p.ready[1], &f, 1) != 1) std::perror("ready");
    SendReport(p, *r);
}

// The store's reports of pauses and resumes are expected; any other report fails the case.
bool DrainErrors(Report *r) {
    bool ok = true;
    while (const char *text = KOBU_GetErrStr()) {
        // A pause is counted and a resume ignored. Of the other texts only the first is kept,
        // since ok is false afterwards, but the queue is still read to its end.
        if (std::strstr(text, "Data Flow has been paused") != nullptr) {
            r->pauses += 1;
        } else if (std::strstr(text, "Data Flow has resumed") == nullptr && ok) {
            std::snprintf(r->error, sizeof r->error, "libkobu: %s", text);
            ok = false;
        }
    }
    return ok;
}

// What the plain publisher's callbacks count.
struct Plain {
    bool connected = false;
    // Stays -1 until the broker answers, which tells "no answer yet" from 0, accepted, and from a
    // positive refusal code.
    int connack = -1;
    uint64_t acked = 0;
    uint64_t refused = 0;
};

// Runs inside mosquitto_loop on the publisher's own thread, so the counters need no lock.
void OnPlainConnect(mosquitto *, void *context, int rc, int, const mosquitto_property *) {
    Plain *p = static_cast<Plain *>(context);
    p->connack = rc;
    p->connected = rc == 0;
}

void OnPlainPublish(mosquitto *, void *context, int, int reason, const mosquitto_property *) {
    Plain *p = static_cast<Plain *>(context);
    // MQTT 5 reason codes from 0x80 up are failures. Lower ones are successes, even 0x10, which
    // says that nobody subscribes to the topic.
    if (reason < 0x80) {
        p->acked += 1;
    } else {
        p->refused += 1;
    }
}

}  // namespace

std::vector<uint8_t> Template(uint32_t payload) {
    std::vector<uint8_t> t(payload);
    // The cast wraps modulo 256: byte 0 is 1, byte 1 is 8, byte 36 is 253 and byte 37 is 4. The
    // publishers overwrite the first 8 bytes with the message number.
    for (uint32_t i = 0; i < payload; ++i) t[i] = static_cast<uint8_t>(i * 7 + 1);
    return t;
}

std::string BoardOf(uint32_t index) {
    char board[16];
    std::snprintf(board, sizeof board, "p%02u", index);
    return board;
}

// A host with a simulated processor whose input channel the bridge publishes.
void RunBridgePublisher(const Case &c, uint32_t index, const Pipes &p) {
    Report r{};
    r.index = index;
    bench::UsePrivateTraceSettings();
    HpidRecord *hpid = nullptr, *entry = nullptr;
    // The buffers are configured before KOBU_Enable, because configuration is refused while a
    // processor is enabled.
    if (KOBU_Init("bench", "cpu", &hpid, &entry) != 0 || KOBU_SetMainBufferConfig(nullptr, 65536, 16, 1) != 0) {
        return Fail(p, &r, "KOBU_Init failed");
    }
    SimDriver *sim = SimCreate(hpid, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
    sim->requestLogLimit = 16;  // only flow requests come; the log need not grow
    void *channel = nullptr;
    // The order matters and || keeps it: the driver registers, the processor is enabled, the link
    // comes up, then the channel opens. The first failure skips the rest.
    if (SimRegister(sim) == nullptr || KOBU_Enable(hpid) != 0 || SimConnectLink(sim) != 0 ||
        KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "data", kInput, &channel, 0) != 0) {
        return Fail(p, &r, "the simulated processor cannot be set up");
    }
    std::vector<uint8_t> payload = Template(c.payload);
    std::vector<uint8_t> raw = SimRawMessage(SimCurrentLayout(sim), kInput, payload.data(), payload.size());
    // The send loop builds no new messages; it patches the number into raw at offset 8. This check
    // makes sure that the patch hits the payload and not the header.
    if (raw.size() < 8 + payload.size() || std::memcmp(raw.data() + 8, payload.data(), payload.size()) != 0) {
        return Fail(p, &r, "the raw message does not carry the payload at offset 8");
    }
    std::string url = "mqtt://127.0.0.1:" + std::to_string(c.port) + "/" + c.prefix;
    std::string board = BoardOf(index), client = "kobu-" + c.prefix + "-" + board;
    // A prefix may hold slashes, which stay in the URL's topic but become dashes in the client id:
    // prefix a/b and board p00 give kobu-a-b-p00.
    for (char &ch : client) ch = ch == '/' ? '-' : ch;
    KOBU_MqttOptions o;
    KOBU_MqttDefaults(&o);
    // The options take bare pointers, so url, board and client must be alive when KOBU_MqttCreate
    // reads them.
    o.url = url.c_str();
    o.board = board.c_str();
    o.clientId = client.c_str();
    o.qos = c.qos;
    KOBU_Mqtt *bridge = nullptr;
    if (KOBU_MqttCreate(&o, &bridge) != KOBU_MQTT_OK ||
        KOBU_MqttChannel(bridge, hpid, channel, "data", kInput) != KOBU_MQTT_OK) {
        return Fail(p, &r, "the bridge cannot be set up");
    }
    KOBU_MqttStatus status{};
    auto until = Clock::now() + kSetUpLimit;
    // Polling comes before the test, because the zeroed status would otherwise look as if nothing
    // were in flight.
    do {
        KOBU_MqttPoll(bridge, 1);
        KOBU_MqttGetStatus(bridge, &status);
    } while (status.inflightMessages != 0 && Clock::now() < until);
    if (status.inflightMessages != 0) return Fail(p, &r, "the info was not acknowledged");
    DrainErrors(&r);
    // Pauses seen during set-up are dropped, so the report counts those of the measured run alone.
    r.pauses = 0;
    if (!ReadyAndWait(p)) return;

    double cpu = CpuSeconds();
    r.firstNs = NowNs();
    uint64_t next = 1;
    KOBU_MqttChannelStats stats{};
    bool ok = true;
    until = Clock::now() + kCaseLimit;
    while (ok) {
        // A halted flow stops new messages but not the polling below, which goes on handling what
        // is already held. The flow is tested between batches, not within one. With each = 100 the
        // batches are 64 and 36.
        if (next <= c.each && KOBU_IsFlowHalted() == 0) {
            for (uint32_t b = 0; b < kBatch && next <= c.each; ++b, ++next) {
                PutLe64(raw.data() + 8, next);
                if (SimSendRaw(sim, raw) != 0) {
                    std::snprintf(r.error, sizeof r.error, "the intake refused message %" PRIu64, next);
                    ok = false;
                    break;
                }
            }
        }
        // While messages remain the poll must not wait. After the last one it may, so that waiting
        // for acknowledgements does not spin.
        if (KOBU_MqttPoll(bridge, next <= c.each ? 0 : 1) != KOBU_MQTT_OK) {
            std::snprintf(r.error, sizeof r.error, "KOBU_MqttPoll failed");
            ok = false;
        }
        // DrainErrors stands left of && so that it runs even when ok is already false.
        ok = DrainErrors(&r) && ok;
        KOBU_MqttGetChannelStats(bridge, channel, &stats);
        // Refused and skipped messages count as settled too: 990 acknowledged and 10 refused of
        // 1000 end the loop at once instead of at the time limit.
        if (stats.acknowledged + stats.refused + stats.skipped >= c.each) break;
        if (Clock::now() > until) {
            std::snprintf(r.error, sizeof r.error, "%" PRIu64 " of %" PRIu64 " acknowledged in time",
                          stats.acknowledged, c.each);
            ok = false;
        }
    }
    r.ackedNs = NowNs();
    r.cpuSeconds = CpuSeconds() - cpu;
    // The loop can end normally with messages refused or skipped, so success still needs every one
    // acknowledged.
    if (ok && stats.acknowledged != c.each) {
        std::snprintf(r.error, sizeof r.error, "refused %" PRIu64 ", skipped %" PRIu64, stats.refused, stats.skipped);
        ok = false;
    }
    r.ok = ok ? 1 : 0;
    // Appends the board to the text already there, cut to what is left of the buffer.
    if (!ok) std::snprintf(r.error + std::strlen(r.error), sizeof r.error - std::strlen(r.error), " (%s)", board.c_str());
    SendReport(p, r);
    // Teardown runs from user to used: the bridge before its channel, the channel before the
    // processor, and the simulated driver is unregistered before it is destroyed.
    KOBU_MqttDestroy(bridge);
    KOBU_CloseChannel(channel);
    KOBU_Disable(hpid);
    SimUnregister(sim);
    KOBU_Quit(hpid);
    SimDestroy(sim);
}

// A publisher with libmosquitto alone, in the bridge's loop style.
void RunPlainPublisher(const Case &c, uint32_t index, const Pipes &p) {
    Report r{};
    r.index = index;
    Plain state;
    std::string board = BoardOf(index), client = "plain-" + c.prefix + "-" + board;
    for (char &ch : client) ch = ch == '/' ? '-' : ch;
    std::string topic = c.prefix + "/" + board + "/1/data";
    mosquitto_lib_init();
    // The callbacks receive &state as their context, so state must outlive mosq. The true asks for
    // a clean session, so nothing of an earlier run is resumed.
    mosquitto *mosq = mosquitto_new(client.c_str(), true, &state);
    if (mosq == nullptr) return Fail(p, &r, "mosquitto_new failed");
    // The version must be set before connecting, since the CONNECT packet carries it.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);  // as the bridge's socket
    mosquitto_connect_v5_callback_set(mosq, OnPlainConnect);
    mosquitto_publish_v5_callback_set(mosq, OnPlainPublish);
    if (mosquitto_connect_bind_v5(mosq, "127.0.0.1", c.port, 60, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        return Fail(p, &r, "cannot connect");
    }
    // A successful connect call only means that CONNECT is on its way; the answer arrives through
    // mosquitto_loop. A positive connack ends the wait early.
    auto until = Clock::now() + kSetUpLimit;
    while (!state.connected && state.connack <= 0 && Clock::now() < until) mosquitto_loop(mosq, 10, 1);
    if (!state.connected) return Fail(p, &r, "not connected");
    if (!ReadyAndWait(p)) return;

    std::vector<uint8_t> payload = Template(c.payload);
    double cpu = CpuSeconds();
    r.firstNs = NowNs();
    uint64_t next = 1;
    bool ok = true;
    until = Clock::now() + kCaseLimit;
    // The counters change only in OnPlainPublish, which the mosquitto_loop call below drives.
    // Publishing alone would never end this loop.
    while (ok && state.acked + state.refused < c.each) {
        for (uint32_t b = 0; b < kBatch && next <= c.each; ++b, ++next) {
            PutLe64(payload.data(), next);
            int rc = mosquitto_publish_v5(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                          payload.data(), static_cast<int>(c.qos), false, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                std::snprintf(r.error, sizeof r.error, "publish: %s", mosquitto_strerror(rc));
                ok = false;
                break;
            }
        }
        int rc = mosquitto_loop(mosq, next <= c.each ? 0 : 1, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::snprintf(r.error, sizeof r.error, "loop: %s", mosquitto_strerror(rc));
            ok = false;
        }
        if (Clock::now() > until) {
            std::snprintf(r.error, sizeof r.error, "%" PRIu64 " acknowledged in time", state.acked);
            ok = false;
        }
    }
    r.ackedNs = NowNs();
    r.cpuSeconds = CpuSeconds() - cpu;
    // Here acked + refused has reached c.each, so one refusal means one message too few
    // acknowledged.
    if (ok && state.refused != 0) {
        std::snprintf(r.error, sizeof r.error, "the broker refused %" PRIu64, state.refused);
        ok = false;
    }
    r.ok = ok ? 1 : 0;
    SendReport(p, r);
    mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    // One more turn gives pending output a last chance to leave before the client is destroyed.
    mosquitto_loop(mosq, 10, 1);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
}

}  // namespace mqttbench
