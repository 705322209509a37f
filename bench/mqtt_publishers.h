// mqtt_publishers.h - the publishers of kobu_mqtt_bench, each run in a child process: a host whose
// simulated target's channel the bridge publishes, and a plain libmosquitto publisher.
#ifndef KOBU_BENCH_MQTT_PUBLISHERS_H
#define KOBU_BENCH_MQTT_PUBLISHERS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mqttbench {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for every process

constexpr uint32_t kInput = 0x1000;             // the target's channel address
constexpr uint32_t kBatch = 64;                 // messages the target sends between two polls
constexpr auto kCaseLimit = std::chrono::seconds(120);  // safety net of one case
constexpr auto kSetUpLimit = std::chrono::seconds(20);

// The steady clock in nanoseconds, comparable between processes.
inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Little-endian integers of a payload.
inline uint64_t Le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Message i (1, 2, ...) of every publisher: i as u64 little-endian, then
// fixed bytes, payload bytes in all (at least 8).
std::vector<uint8_t> Template(uint32_t payload);

struct Case {
    bool bridge;              // the bridge's side, else the plain publisher
    uint32_t qos;
    uint32_t publishers;
    uint32_t payload;
    uint64_t each;            // messages per publisher
    uint16_t port;
    std::string prefix;       // topic prefix of this case alone
};

// The BOARD level of publisher index: "p00", "p01", ...
std::string BoardOf(uint32_t index);

// What a publisher reports when it is done.
struct Report {
    uint32_t index;
    uint32_t ok;
    int64_t firstNs;          // its first publish
    int64_t ackedNs;          // every message acknowledged (QoS 0: written)
    double cpuSeconds;        // its CPU time between the two
    uint32_t pauses;          // the store paused the target's flow (bridge)
    char error[200];
};

struct Pipes {
    int ready[2];             // each child writes 'R' (set up) or 'F'
    int go[2];                // closed by the parent: every child starts at once
    int report[2];            // each child writes one Report (shorter than PIPE_BUF: atomic)
};

// Publisher index of case c in this (child) process: sets up, says 'R' on
// the ready pipe, waits for the go pipe to close, publishes c.each messages,
// waits for their acknowledgements and sends its Report. A set-up that fails
// says 'F' and sends a Report with the reason; nothing is left to end but
// the process itself.
// The bridge's: a host with a simulated processor whose input channel the
// bridge publishes (framed), the target sending kBatch messages per
// KOBU_MqttPoll(0).
void RunBridgePublisher(const Case &c, uint32_t index, const Pipes &p);
// The plain one: libmosquitto alone, kBatch mosquitto_publish_v5 per mosquitto_loop(0).
void RunPlainPublisher(const Case &c, uint32_t index, const Pipes &p);

}  // namespace mqttbench

#endif
