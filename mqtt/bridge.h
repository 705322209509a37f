// bridge.h - the MQTT bridge's records, shared by its connection and its channel halves.
#ifndef KOBU_MQTT_BRIDGE_H
#define KOBU_MQTT_BRIDGE_H

#include "kobu_mqtt.h"
#include "topics.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

struct mosquitto;

namespace kobu {

using MqttClock = std::chrono::steady_clock;

// One mapped channel.
struct MappedChannel {
    uint32_t id;                  // non-zero, unique in the bridge; in-flight records name it
    void *channel;                // libkobu channel handle
    uint32_t procId;              // PROC level and the framed header's ProcID
    uint32_t address;             // the channel address, for the info and the framed header
    bool output;                  // true: to-target messages are written to it
    std::string name;             // the CHANNEL level, sanitised
    std::string topic;            // PREFIX/BOARD/PROC/CHANNEL
    std::string toTarget;         // output: topic + "/to-target"
    uint64_t nextSeq;             // input: the seq of the next message
    bool infoPending;             // the info (and an output's subscription) is still to be sent
    bool refusalSaid;             // a broker refusal was reported on standard error
    KOBU_MqttChannelStats stats;
    // Output channels: messages from the broker waiting for KOBU_Write.
    std::deque<std::vector<uint8_t>> queue;
    size_t frontDone;             // bytes of queue.front() already written
    bool blocked;                 // the last write was refused
    int32_t blockedRc;            // KOBU_Write_Status then
    int32_t blockedPending;
    bool flushWatch;              // a message was written whole: flush again when a new request comes
    int32_t flushedPending;       // KOBU_Write_Status after the last flush
    // Input channels: a message read from libkobu that libmosquitto could
    // not take (out of memory), published before anything else is read.
    std::vector<uint8_t> pending;
    uint64_t pendingSeq;          // 0: none
};

// A published message not yet acknowledged.
struct InFlight {
    uint32_t channelId;           // 0: status or info
    uint32_t bytes;               // payload bytes
};

}  // namespace kobu

// The opaque bridge record of the header.
struct KOBU_Mqtt {
    mosquitto *mosq;
    kobu::BrokerUrl url;
    std::string where;            // "HOST:PORT", for lines on standard error
    std::string board;            // the BOARD level
    std::string base;             // PREFIX/BOARD
    std::string statusTopic;      // PREFIX/BOARD/status
    KOBU_MqttOptions options;     // numbers as given; the strings are not kept
    char session[17];             // 16 hex digits and a NUL
    bool online;                  // the broker accepted the connection
    bool statusPending;           // "online" is still to be published on this connection
    bool closing;                 // KOBU_MqttDestroy is under way: no reconnect
    int32_t connack;              // the last CONNACK's reason code; -1 before the first
    bool endNoted;                // the end of the current connection (attempt) was taken into account
    int lastError;                // the libmosquitto code that ended the last connection
    int lastErrno;                // and errno then
    uint32_t maxPacket;           // the broker's Maximum Packet Size; 0: none given
    uint32_t connects;
    bool sessionPresent;
    int32_t lastRefusal;
    bool lossSaid;                // the current outage was reported
    std::string lastAttemptError; // the last failed attempt's reason, said once
    kobu::MqttClock::time_point nextAttempt;
    uint32_t backoffMs;
    kobu::MqttClock::time_point lastSocketRound;
    uint32_t nextChannelId;
    std::vector<kobu::MappedChannel *> channels;
    std::unordered_map<int, kobu::InFlight> inflight;  // by packet id
    uint64_t inflightBytes;
    std::unordered_map<std::string, uint64_t> retiredSeq;  // topic -> next seq of removed channels
    // To-target messages for topics no channel is mapped to (yet): the
    // session's subscriptions bring them at connect, before the host maps its
    // channels, or while a channel is removed; handed over when it is mapped.
    std::deque<std::pair<std::string, std::vector<uint8_t>>> unclaimed;
    uint64_t unclaimedBytes;
    std::vector<uint8_t> scratch;  // one up message as published
    bool publishing;              // inside mosquitto_publish_v5: an unknown packet id acknowledged now is
    int earlyMid;                 // the one being published (QoS 0 counts as acknowledged once written)
    int earlyReason;
};

namespace kobu {

// Writes one line "kobu-mqtt: ..." to standard error.
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Output channels: queued to-target bytes to KOBU_Write, in order; what is
// refused stays queued.
void PumpOutput(MappedChannel *mc);

// Whether any output channel's queue holds its bound or more: the broker's
// socket is then not read.
bool QueuesFull(const KOBU_Mqtt *bridge);

// Input channels: reads whole messages and publishes them, within the
// in-flight bounds and at most kReadsPerPoll a call.
void PumpInput(KOBU_Mqtt *bridge, MappedChannel *mc);

// Publishes the info of mc (and subscribes an output channel); false when
// libmosquitto took nothing, so that it is tried again later.
bool Announce(KOBU_Mqtt *bridge, MappedChannel *mc);

// Publishes the retained status text ("online" or "gone") at QoS 1; *mid
// gets its packet id. False when libmosquitto took nothing.
bool PublishStatus(KOBU_Mqtt *bridge, const char *text, int *mid);

// A to-target message from the broker: queued for its channel, or refused
// with a line when it is retained or too large.
void TakeToTarget(KOBU_Mqtt *bridge, const char *topic, const void *payload, int length, bool retained);

// A packet id acknowledged (or refused, reason >= 0x80) by the broker.
void Acknowledge(KOBU_Mqtt *bridge, int mid, int reason);

MappedChannel *FindMapped(const KOBU_Mqtt *bridge, void *channel);

}  // namespace kobu

#endif
