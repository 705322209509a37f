// mqtt_bench.cc - the MQTT bridge's publishing rate against a plain libmosquitto publisher, on one broker.
//
// Each case runs both sides one after the other on the broker given by
// --port, with the same payloads, QoS and publisher count, and the same
// subscriber: this process, with libmosquitto (MQTT 5, QoS 1), which takes
// every message, checks its bytes and its order and notes when it has all.
// - bridge: each publisher is a child process with its own libkobu, a
//   simulated Zorin processor whose target sends the messages (through the
//   driver's intake) on an input channel, and a bridge publishing that
//   channel (framed); the host loop feeds a batch, then KOBU_MqttPoll(0).
// - plain: each publisher is a child process with libmosquitto alone,
//   mosquitto_publish_v5 of the same payload bytes (no framing, no
//   properties), in the same loop: a batch, then mosquitto_loop(0).
// (Both publishers are in mqtt_publishers.cc.) A case's rate counts from
// the first publish of any publisher to the moment the subscriber has every
// message. Output lines, for
// bench/mqtt_medians.sh: "FIG <figure> <case> <side>\t<value>" and
// "RATIO <case>\t<bridge / plain messages per second>".
// QoS 1 and 0 by default (at QoS 0 the subscriber counts what was lost).
//   kobu_mqtt_bench --port PORT [--messages N] [--messages-each N] [--qos 1,0|1|0]
//                   [--payloads 16,256,1024] [--publishers 1,20] [--side bridge|plain] [--rotate 0|1]
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mqtt_publishers.h"

namespace {

using namespace mqttbench;

constexpr auto kQuiet = std::chrono::milliseconds(500);  // QoS 0: nothing more comes once publishers ended

// "q1/p20/256B": QoS, publishers, payload.
std::string CaseLabel(const Case &c) {
    char label[64];
    std::snprintf(label, sizeof label, "q%u/p%u/%uB", c.qos, c.publishers, c.payload);
    return label;
}

// ---- the subscriber (this process) -----------------------------------------------------------

struct Subscriber {
    const Case *c = nullptr;
    std::vector<uint8_t> payload;    // the template
    std::vector<uint64_t> last;      // last index taken, per publisher
    uint64_t got = 0, total = 0, duplicates = 0;
    int64_t lastNs = 0;              // when the last message came
    std::string error;
    bool connected = false;
    int connack = -1;
    bool subscribed = false;
};

void OnSubConnect(mosquitto *, void *context, int rc, int, const mosquitto_property *) {
    Subscriber *s = static_cast<Subscriber *>(context);
    s->connack = rc;
    s->connected = rc == 0;
}

void OnSubSubscribe(mosquitto *, void *context, int, int count, const int *granted, const mosquitto_property *) {
    static_cast<Subscriber *>(context)->subscribed = count == 1 && granted[0] <= 2;
}

void OnSubDisconnect(mosquitto *, void *context, int, const mosquitto_property *) {
    static_cast<Subscriber *>(context)->connected = false;
}

// Checks one message: its publisher from the topic, its bytes, its order.
// A seq already taken is a duplicate (QoS 1 allows them); a gap is an error.
void OnSubMessage(mosquitto *, void *context, const mosquitto_message *m, const mosquitto_property *) {
    Subscriber *s = static_cast<Subscriber *>(context);
    if (!s->error.empty()) return;
    const Case &c = *s->c;
    auto fail = [&](const std::string &why) { s->error = std::string(m->topic) + ": " + why; };
    // PREFIX/pNN/PROC/data
    const char *at = m->topic + c.prefix.size();
    if (std::strncmp(m->topic, c.prefix.c_str(), c.prefix.size()) != 0 || std::strncmp(at, "/p", 2) != 0) {
        return fail("not a topic of this case");
    }
    char *end = nullptr;
    unsigned long who = std::strtoul(at + 2, &end, 10);
    if (end == at + 2 || *end != '/' || who >= c.publishers) return fail("no publisher of this case");
    const uint8_t *p = static_cast<const uint8_t *>(m->payload);
    size_t length = static_cast<size_t>(m->payloadlen);
    uint64_t index = 0;
    if (c.bridge) {
        if (length != 16 + c.payload) return fail("length " + std::to_string(length));
        index = Le(p, 8);
        if (Le(p + 8, 2) != 8 + c.payload || Le(p + 12, 4) != kInput) return fail("a wrong record header");
        p += 16;
        if (Le(p, 8) != index) return fail("the payload is not message " + std::to_string(index));
    } else {
        if (length != c.payload) return fail("length " + std::to_string(length));
        index = Le(p, 8);
    }
    if (std::memcmp(p + 8, s->payload.data() + 8, c.payload - 8) != 0) return fail("payload bytes changed");
    uint64_t &last = s->last[who];
    if (index <= last) {
        s->duplicates += 1;
        return;
    }
    if (index != last + 1 && c.qos != 0) {
        return fail("message " + std::to_string(index) + " after " + std::to_string(last));
    }
    last = index;
    s->got += 1;
    s->lastNs = NowNs();
}

struct Result {
    bool ok = false;
    std::string error;
    double seconds = 0;          // first publish to the subscriber having all
    double ackedSeconds = 0;     // first publish to the last publisher's last acknowledgement
    double cpuPerMessage = 0;    // publishers' CPU seconds per message
    uint64_t duplicates = 0;
    uint64_t received = 0;
    uint64_t lost = 0;           // QoS 0 only
    uint32_t pauses = 0;
};

// Reaps the publishers that have ended; true when none is left.
bool ReapEnded(std::vector<pid_t> *children) {
    std::erase_if(*children, [](pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == pid;
    });
    return children->empty();
}

// Ends (with signal, unless 0) and waits for every publisher still there.
void EndChildren(std::vector<pid_t> *children, int signal) {
    for (pid_t pid : *children) {
        if (signal != 0) kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    children->clear();
}

// Runs one side of one case: the subscriber here, the publishers in children.
Result RunSide(const Case &c) {
    Result res;
    Subscriber s;
    s.c = &c;
    s.payload = Template(c.payload);
    s.last.assign(c.publishers, 0);
    s.total = c.each * c.publishers;
    mosquitto *sub = mosquitto_new(nullptr, true, &s);
    if (sub == nullptr) {
        res.error = "mosquitto_new failed";
        return res;
    }
    mosquitto_int_option(sub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(sub, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
    mosquitto_connect_v5_callback_set(sub, OnSubConnect);
    mosquitto_subscribe_v5_callback_set(sub, OnSubSubscribe);
    mosquitto_disconnect_v5_callback_set(sub, OnSubDisconnect);
    mosquitto_message_v5_callback_set(sub, OnSubMessage);
    std::string filter = c.prefix + "/+/+/data";
    auto until = Clock::now() + kSetUpLimit;
    if (mosquitto_connect_bind_v5(sub, "127.0.0.1", c.port, 60, nullptr, nullptr) == MOSQ_ERR_SUCCESS) {
        while (!s.connected && s.connack <= 0 && Clock::now() < until) mosquitto_loop(sub, 10, 1);
    }
    if (s.connected) mosquitto_subscribe_v5(sub, nullptr, filter.c_str(), 1, 0, nullptr);
    while (s.connected && !s.subscribed && Clock::now() < until) mosquitto_loop(sub, 10, 1);
    if (!s.subscribed) {
        res.error = "the subscriber cannot subscribe";
        mosquitto_destroy(sub);
        return res;
    }

    Pipes p{};
    if (pipe(p.ready) != 0 || pipe(p.go) != 0 || pipe(p.report) != 0) {
        res.error = "pipe failed";
        mosquitto_destroy(sub);
        return res;
    }
    std::vector<pid_t> children;
    pid_t parent = getpid();
    for (uint32_t i = 0; i < c.publishers; ++i) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // a publisher never outlives the bench
            if (getppid() != parent) _exit(3);
            close(p.go[1]);
            if (c.bridge) {
                RunBridgePublisher(c, i, p);
            } else {
                RunPlainPublisher(c, i, p);
            }
            std::fflush(nullptr);
            std::exit(0);  // exit: the private trace settings are removed by its handlers
        }
        if (pid < 0) break;
        children.push_back(pid);
    }
    close(p.go[0]);
    close(p.ready[1]);
    close(p.report[1]);
    // Every publisher says 'R'; one that fails or ends first (the others
    // keep the pipe open) or takes too long fails the case.
    uint32_t ready = 0;
    bool setUp = children.size() == c.publishers;
    auto setUpUntil = Clock::now() + kSetUpLimit + std::chrono::seconds(10);
    while (setUp && ready < c.publishers) {
        pollfd wait{p.ready[0], POLLIN, 0};
        if (poll(&wait, 1, 100) == 1) {
            char r = 0;
            if (read(p.ready[0], &r, 1) != 1 || r != 'R') setUp = false;
            ++ready;
        } else if (Clock::now() > setUpUntil || ReapEnded(&children) || children.size() != c.publishers) {
            setUp = false;
        }
    }
    std::vector<Report> reports;
    auto collect = [&] {
        Report r{};
        while (read(p.report[0], &r, sizeof r) == sizeof r) reports.push_back(r);
    };
    if (!setUp) {
        close(p.go[1]);
        EndChildren(&children, SIGKILL);
        collect();
        res.error = "a publisher could not set up";
        for (const Report &r : reports) {
            if (r.error[0] != '\0') res.error = r.error;
        }
    } else {
        close(p.go[1]);  // start
        // Until the subscriber has all, or (QoS 0 may lose messages) every
        // publisher has ended and nothing came for kQuiet.
        until = Clock::now() + kCaseLimit;
        uint64_t seen = 0;
        auto quietSince = Clock::now();
        while (s.got < s.total && s.error.empty() && s.connected && Clock::now() < until) {
            mosquitto_loop(sub, 5, 1);
            if (s.got != seen) {
                seen = s.got;
                quietSince = Clock::now();
            } else if (Clock::now() - quietSince > kQuiet && ReapEnded(&children)) {
                break;
            }
        }
        bool all = s.got == s.total || (c.qos == 0 && s.error.empty() && s.got > 0 && children.empty());
        EndChildren(&children, all ? 0 : SIGKILL);
        collect();
        res.ok = all && reports.size() == c.publishers;
        res.error = s.error.empty() ? (all ? "" : "the subscriber got " + std::to_string(s.got) + " of " +
                                                      std::to_string(s.total))
                                    : s.error;
        res.lost = s.total - s.got;
        int64_t first = INT64_MAX, acked = 0;
        double cpu = 0;
        for (const Report &r : reports) {
            if (r.ok == 0) {
                res.ok = false;
                if (res.error.empty()) res.error = r.error;
            }
            first = std::min(first, r.firstNs);
            acked = std::max(acked, r.ackedNs);
            cpu += r.cpuSeconds;
            res.pauses += r.pauses;
        }
        if (res.ok) {
            res.seconds = static_cast<double>(s.lastNs - first) / 1e9;
            res.ackedSeconds = static_cast<double>(acked - first) / 1e9;
            res.cpuPerMessage = cpu / static_cast<double>(s.total);
            res.received = s.got;
            res.duplicates = s.duplicates;
        }
    }
    close(p.ready[0]);
    close(p.report[0]);
    mosquitto_disconnect_v5(sub, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop(sub, 10, 1);
    mosquitto_destroy(sub);
    return res;
}

// "16,256,1024" as numbers; empty when the text is not such a list.
std::vector<uint32_t> NumberList(const char *text) {
    std::vector<uint32_t> out;
    for (const char *at = text; *at != '\0';) {
        char *end = nullptr;
        unsigned long v = std::strtoul(at, &end, 10);
        if (end == at) return {};
        out.push_back(static_cast<uint32_t>(v));
        at = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return {};
    }
    return out;
}

// One figure line for bench/mqtt_medians.sh.
void Print(const char *figure, const std::string &label, const char *side, double value) {
    std::printf("FIG %s %s %s\t%.6g\n", figure, label.c_str(), side, value);
}

}  // namespace

int main(int argc, char **argv) {
    uint16_t port = 0;
    uint64_t messages = 40000, messagesEach = 2000;
    std::vector<uint32_t> qos = {1, 0}, payloads = {16, 256, 1024}, publishers = {1, 20};
    bool known = (argc % 2) == 1;
    int sides = 3;  // bit 0: the bridge, bit 1: the plain publisher
    int rotate = 0; // 1: every case starts with the other side
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        const char *value = argv[i + 1];
        if (flag == "--port") port = static_cast<uint16_t>(std::atoi(value));
        else if (flag == "--messages") messages = std::strtoull(value, nullptr, 10);
        else if (flag == "--messages-each") messagesEach = std::strtoull(value, nullptr, 10);
        else if (flag == "--qos") qos = NumberList(value);
        else if (flag == "--payloads") payloads = NumberList(value);
        else if (flag == "--publishers") publishers = NumberList(value);
        else if (flag == "--rotate") rotate = std::atoi(value) & 1;
        else if (flag == "--side") sides = std::strcmp(value, "bridge") == 0 ? 1 : std::strcmp(value, "plain") == 0 ? 2 : 0;
        else known = false;
    }
    bool sane = port != 0 && messages > 0 && messagesEach > 0 && !qos.empty() && !payloads.empty() &&
                !publishers.empty() && known && sides != 0;
    for (uint32_t q : qos) sane = sane && q <= 1;
    for (uint32_t n : payloads) sane = sane && n >= 8 && n <= 65000;
    for (uint32_t n : publishers) sane = sane && n >= 1 && n <= 100;
    if (!sane) {
        std::fprintf(stderr, "usage: %s --port PORT [--messages N] [--messages-each N] [--qos 1,0|1|0] "
                             "[--payloads 16,256,1024] [--publishers 1,20] [--side bridge|plain] [--rotate 0|1]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int failures = 0, turn = 0;
    for (uint32_t q : qos) {
        for (uint32_t n : publishers) {
            for (uint32_t size : payloads) {
                Case c{};
                c.qos = q;
                c.publishers = n;
                c.payload = size;
                c.each = n == 1 ? messages : messagesEach;
                c.port = port;
                std::string label = CaseLabel(c);
                double rate[2] = {0, 0};
                // The side that goes first alternates from case to case, and
                // with --rotate from run to run (the first of a pair fared worse at times).
                for (int k = 0; k < 2; ++k) {
                    c.bridge = ((k + turn + rotate) % 2) == 0;
                    if ((sides & (c.bridge ? 1 : 2)) == 0) continue;
                    c.prefix = "kbench/" + std::to_string(getpid()) + "/" + std::to_string(turn) + (c.bridge ? "b" : "m");
                    const char *side = c.bridge ? "bridge" : "plain";
                    Result r = RunSide(c);
                    if (!r.ok) {
                        std::printf("FAILED %s %s: %s\n", label.c_str(), side, r.error.c_str());
                        ++failures;
                        continue;
                    }
                    double got = static_cast<double>(r.received), sent = static_cast<double>(c.each * n);
                    rate[c.bridge ? 0 : 1] = got / r.seconds;
                    Print("msg/s", label, side, got / r.seconds);
                    Print("B/s", label, side, got * size / r.seconds);
                    Print("acked-msg/s", label, side, sent / r.ackedSeconds);
                    Print("cpu-us/msg", label, side, r.cpuPerMessage * 1e6);
                    Print("duplicates", label, side, static_cast<double>(r.duplicates));
                    Print("lost", label, side, static_cast<double>(r.lost));
                    std::printf("NOTE %s %s: %.0f messages in %.3f s, duplicates %" PRIu64 ", lost %" PRIu64
                                ", flow pauses %u\n",
                                label.c_str(), side, got, r.seconds, r.duplicates, r.lost, r.pauses);
                }
                if (rate[0] > 0 && rate[1] > 0) std::printf("RATIO %s\t%.4f\n", label.c_str(), rate[0] / rate[1]);
                std::fflush(stdout);
                ++turn;
            }
        }
    }
    mosquitto_lib_cleanup();
    return failures == 0 ? 0 : 1;
}
