// channels.cc - the MQTT bridge's channels: publishing input channels, writing to-target messages, their counts.
//
// Talks to libkobu only through the public operations of kobu.h, as the
// channel server does, and to the broker through libmosquitto's publish and
// subscribe calls; the connection itself is connection.cc's.
#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace kobu {
namespace {

constexpr uint32_t kReadsPerPoll = 1024;     // messages of one channel per KOBU_MqttPoll
constexpr size_t kFramedPrefix = 16;         // seq (8) and the record-file message header (8)
constexpr size_t kMaxFramedPayload = 0xFFFF - 8;  // the header's u16 count includes the header
constexpr size_t kMaxMessage = 16u << 20;    // a longer message is skipped in raw mode too
constexpr int32_t kNotWritten = INT32_MIN;   // marks KOBU_Write's BytesInBuffer as untouched
constexpr size_t kPublishOverhead = 64;      // fixed header, packet id and the "seq" property, at most

void PutLe(uint8_t *at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Publishes one message; on success the packet id is recorded as in flight
// and stored in *midOut. Returns libmosquitto's code.
int PublishTracked(KOBU_Mqtt *bridge, uint32_t channelId, const std::string &topic, const void *payload,
                   size_t length, int qos, bool retain, const mosquitto_property *properties, int *midOut) {
    int mid = 0;
    bridge->publishing = true;
    bridge->earlyMid = 0;
    int rc = mosquitto_publish_v5(bridge->mosq, &mid, topic.c_str(), static_cast<int>(length), payload, qos, retain,
                                  properties);
    bridge->publishing = false;
    // With QoS 1 or 2 a message that meets a broken connection is already in
    // libmosquitto's queue and goes again after the reconnect: it is held.
    bool queued = rc == MOSQ_ERR_SUCCESS ||
                  (qos > 0 && mid != 0 &&
                   (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ||
                    rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_PROTOCOL));
    if (!queued) return rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_UNKNOWN : rc;
    bridge->inflight[mid] = InFlight{channelId, static_cast<uint32_t>(length)};
    bridge->inflightBytes += length;
    *midOut = mid;
    return MOSQ_ERR_SUCCESS;
}

// Accounts an acknowledgement that came inside the publish call itself (a
// QoS 0 message written at once), once the message is recorded.
void SettleEarly(KOBU_Mqtt *bridge, int mid) {
    if (bridge->earlyMid != 0 && bridge->earlyMid == mid) {
        bridge->earlyMid = 0;
        Acknowledge(bridge, mid, bridge->earlyReason);
    }
}

// The broker's packet size limit leaves room for this payload on topic.
bool FitsBroker(const KOBU_Mqtt *bridge, const std::string &topic, size_t length) {
    return bridge->maxPacket == 0 || topic.size() + length + kPublishOverhead <= bridge->maxPacket;
}

// Publishes message seq of an input channel from bridge->scratch (length
// bytes). Returns false when it must be tried again later (out of memory);
// a message libmosquitto refuses for good is skipped with a line.
bool PublishUp(KOBU_Mqtt *bridge, MappedChannel *mc, uint64_t seq, const uint8_t *payload, size_t length) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, seq);
    mosquitto_property *properties = nullptr;
    if (mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "seq", text) != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&properties);
        return false;
    }
    int mid = 0;
    int rc = PublishTracked(bridge, mc->id, mc->topic, payload, length, static_cast<int>(bridge->options.qos), false,
                            properties, &mid);
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_NOMEM) return false;
    mc->stats.published = seq;
    if (rc == MOSQ_ERR_SUCCESS) {
        mc->stats.held += 1;
        SettleEarly(bridge, mid);
    } else {
        mc->stats.skipped += 1;
        Say("%s: message %" PRIu64 " cannot be published (%s); skipped", mc->topic.c_str(), seq,
            mosquitto_strerror(rc));
    }
    return true;
}

// Whether the in-flight bounds leave room for one more message.
bool RoomInFlight(const KOBU_Mqtt *bridge) {
    return bridge->inflight.size() < bridge->options.maxInflightMessages &&
           bridge->inflightBytes < bridge->options.maxInflightBytes;
}

// Whether an output channel that refused before still refuses: its write
// status has not moved since (a served request, reset, flush or reopening
// moves it).
bool StillBlocked(MappedChannel *mc) {
    if (!mc->blocked) return false;
    int32_t pending = 0;
    int32_t rc = KOBU_Write_Status(mc->channel, &pending);
    if (rc == mc->blockedRc && pending == mc->blockedPending) return true;
    mc->blocked = false;
    return false;
}

void NoteBlocked(MappedChannel *mc) {
    int32_t pending = 0;
    mc->blockedRc = KOBU_Write_Status(mc->channel, &pending);
    mc->blockedPending = pending;
    mc->blocked = true;
}

// A to-target message for a topic no channel is mapped to: kept, within
// toTargetQueue bytes for all such topics, until its channel is mapped.
void HoldUnclaimed(KOBU_Mqtt *bridge, const char *topic, const void *payload, int length, bool retained) {
    if (retained) {
        Say("%s: a retained message (%d bytes) is not written to the target; publish commands without retain",
            topic, length);
        return;
    }
    if (bridge->unclaimedBytes + static_cast<uint64_t>(length) > bridge->options.toTargetQueue) {
        Say("%s: no channel is mapped to this topic and %" PRIu64 " bytes already wait for others; "
            "a message of %d bytes is dropped", topic, bridge->unclaimedBytes, length);
        return;
    }
    try {
        const uint8_t *bytes = static_cast<const uint8_t *>(payload);
        bridge->unclaimed.emplace_back(topic, std::vector<uint8_t>(bytes, bytes + length));
    } catch (const std::bad_alloc &) {
        Say("%s: a message of %d bytes lost: out of memory", topic, length);
        return;
    }
    bridge->unclaimedBytes += static_cast<uint64_t>(length);
}

// Moves the held messages of mc's topic into its queue, in order.
void Claim(KOBU_Mqtt *bridge, MappedChannel *mc) {
    for (auto it = bridge->unclaimed.begin(); it != bridge->unclaimed.end();) {
        if (it->first != mc->toTarget) {
            ++it;
            continue;
        }
        size_t n = it->second.size();
        bridge->unclaimedBytes -= n;
        mc->stats.received += 1;
        if (n > 0) {
            mc->queue.push_back(std::move(it->second));
            mc->stats.queued += n;
        }
        it = bridge->unclaimed.erase(it);
    }
}

}  // namespace

void Say(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (char *c = text; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') *c = ' ';
    }
    std::fprintf(stderr, "kobu-mqtt: %s\n", text);
}

MappedChannel *FindMapped(const KOBU_Mqtt *bridge, void *channel) {
    for (MappedChannel *mc : bridge->channels) {
        if (mc->channel == channel) return mc;
    }
    return nullptr;
}

bool QueuesFull(const KOBU_Mqtt *bridge) {
    for (const MappedChannel *mc : bridge->channels) {
        if (mc->output && mc->stats.queued >= bridge->options.toTargetQueue) return true;
    }
    return false;
}

// Hands what is buffered to the oldest read request, so that a message
// shorter than the target's request reaches it now, as a partial transfer.
void FlushMessage(MappedChannel *mc) {
    KOBU_Flush(mc->channel);
    int32_t pending = 0;
    KOBU_Write_Status(mc->channel, &pending);
    mc->flushedPending = pending;
    mc->flushWatch = true;
}

// KOBU_Write stores a write whole or not at all, so a refused one is tried
// again with halves down to one byte; whatever is refused stays queued. A
// message written whole is flushed; bytes of it that no request took then
// are flushed again once the target's requests change.
void PumpOutput(MappedChannel *mc) {
    if (mc->queue.empty() && mc->flushWatch) {
        int32_t pending = 0;
        if (KOBU_Write_Status(mc->channel, &pending) == 0 && pending != mc->flushedPending) FlushMessage(mc);
    }
    while (!mc->queue.empty() && !StillBlocked(mc)) {
        const std::vector<uint8_t> &front = mc->queue.front();
        size_t n = std::min<size_t>(front.size() - mc->frontDone, INT32_MAX);
        bool wrote = false;
        while (n > 0) {
            int32_t inBuffer = kNotWritten;
            int32_t rc = KOBU_Write(mc->channel, static_cast<int32_t>(n), front.data() + mc->frontDone, &inBuffer);
            // -1 with BytesInBuffer written: stored, but a request could not
            // be served yet (out of memory); the bytes stay in the channel.
            if (rc == 0 || (rc == -1 && inBuffer != kNotWritten)) {
                wrote = true;
                break;
            }
            if (rc != -1) break;  // closed (-9) or processor gone (-3): wait for that to change
            n /= 2;
        }
        if (!wrote) {
            NoteBlocked(mc);
            return;
        }
        mc->frontDone += n;
        mc->stats.written += n;
        mc->stats.queued -= n;
        if (mc->frontDone == front.size()) {
            mc->queue.pop_front();
            mc->frontDone = 0;
            FlushMessage(mc);
        }
    }
}

void PumpInput(KOBU_Mqtt *bridge, MappedChannel *mc) {
    bool framed = bridge->options.framed != 0;
    for (uint32_t round = 0; round < kReadsPerPoll && RoomInFlight(bridge); ++round) {
        if (mc->pendingSeq != 0) {
            if (!PublishUp(bridge, mc, mc->pendingSeq, mc->pending.data(), mc->pending.size())) return;
            mc->pendingSeq = 0;
            std::vector<uint8_t>().swap(mc->pending);
            continue;
        }
        uint32_t length = 0, first = 0, address = mc->address;
        if (KOBU_GetMsgLength(mc->channel, &length) != 0) return;
        if (framed) KOBU_GetMsgChannel(mc->channel, &first, &address);
        size_t prefix = framed ? kFramedPrefix : 0;
        bool tooLong = framed ? length > kMaxFramedPayload : length > kMaxMessage;
        if (tooLong || !FitsBroker(bridge, mc->topic, prefix + length)) {
            // The seq is used up, so that subscribers see the gap.
            uint64_t seq = mc->nextSeq++;
            mc->stats.published = seq;
            mc->stats.skipped += 1;
            Say("%s: skipping message %" PRIu64 " of %u bytes, too long to %s", mc->topic.c_str(), seq, length,
                tooLong ? (framed ? "frame" : "publish") : "fit the broker's packet size");
            KOBU_GotoNextMsg(mc->channel);
            continue;
        }
        try {
            if (bridge->scratch.size() < prefix + length) bridge->scratch.resize(prefix + length);
        } catch (const std::bad_alloc &) {
            return;  // the message stays in the channel for a later poll
        }
        uint8_t *at = bridge->scratch.data();
        int32_t got = 0;
        if (KOBU_Read(mc->channel, static_cast<int32_t>(length), at + prefix, &got) != 0) return;
        uint64_t seq = mc->nextSeq++;
        if (framed) {
            PutLe(at, seq, 8);
            PutLe(at + 8, 8 + length, 2);
            PutLe(at + 10, mc->procId, 2);
            PutLe(at + 12, address, 4);
        }
        if (!PublishUp(bridge, mc, seq, at, prefix + length)) {
            try {
                mc->pending.assign(at, at + prefix + length);
                mc->pendingSeq = seq;
            } catch (const std::bad_alloc &) {
                mc->stats.published = seq;
                mc->stats.skipped += 1;
                Say("%s: message %" PRIu64 " lost: out of memory", mc->topic.c_str(), seq);
            }
            return;
        }
    }
}

bool Announce(KOBU_Mqtt *bridge, MappedChannel *mc) {
    std::string info = "{\"board\":" + JsonString(bridge->board) + ",\"processor\":" + std::to_string(mc->procId) +
                       ",\"channel\":" + JsonString(mc->name) + ",\"address\":\"" + HexAddress(mc->address) +
                       "\",\"direction\":\"" + (mc->output ? "down" : "up") + "\",\"format\":\"" +
                       (mc->output || bridge->options.framed == 0 ? "raw" : "framed") + "\",\"session\":\"" +
                       bridge->session + "\"}";
    // Subscribed first: the broker takes one client's packets in order, so a
    // harness that has seen the info of an output channel knows that what it
    // sends to the channel from then on is routed to the bridge.
    if (mc->output && mosquitto_subscribe_v5(bridge->mosq, nullptr, mc->toTarget.c_str(), 1,
                                                   MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr) !=
                          MOSQ_ERR_SUCCESS) {
        return false;
    }
    int mid = 0;
    if (PublishTracked(bridge, 0, mc->topic + "/info", info.data(), info.size(), 1, true, nullptr, &mid) !=
        MOSQ_ERR_SUCCESS) {
        return false;
    }
    mc->infoPending = false;
    return true;
}

bool PublishStatus(KOBU_Mqtt *bridge, const char *text, int *mid) {
    return PublishTracked(bridge, 0, bridge->statusTopic, text, std::strlen(text), 1, true, nullptr, mid) ==
           MOSQ_ERR_SUCCESS;
}

void TakeToTarget(KOBU_Mqtt *bridge, const char *topic, const void *payload, int length, bool retained) {
    MappedChannel *mc = nullptr;
    for (MappedChannel *c : bridge->channels) {
        if (c->output && c->toTarget == topic) mc = c;
    }
    if (length < 0) return;
    if (mc == nullptr) {
        HoldUnclaimed(bridge, topic, payload, length, retained);
        return;
    }
    if (retained) {
        mc->stats.refused += 1;
        Say("%s: a retained message (%d bytes) is not written to the target; publish commands without retain",
            topic, length);
        return;
    }
    if (static_cast<uint32_t>(length) > bridge->options.toTargetQueue) {
        mc->stats.refused += 1;
        Say("%s: refusing a message of %d bytes, over the bound of %u bytes", topic, length,
            bridge->options.toTargetQueue);
        return;
    }
    if (length == 0) {
        mc->stats.received += 1;
        return;
    }
    try {
        const uint8_t *bytes = static_cast<const uint8_t *>(payload);
        mc->queue.emplace_back(bytes, bytes + length);
    } catch (const std::bad_alloc &) {
        mc->stats.refused += 1;
        Say("%s: a message of %d bytes lost: out of memory", topic, length);
        return;
    }
    mc->stats.received += 1;
    mc->stats.queued += static_cast<uint64_t>(length);
    mc->blocked = false;
}

void Acknowledge(KOBU_Mqtt *bridge, int mid, int reason) {
    auto it = bridge->inflight.find(mid);
    if (it == bridge->inflight.end()) {
        if (bridge->publishing) {
            bridge->earlyMid = mid;
            bridge->earlyReason = reason;
        }
        return;
    }
    InFlight done = it->second;
    bridge->inflight.erase(it);
    bridge->inflightBytes -= done.bytes;
    if (done.channelId == 0) return;
    for (MappedChannel *mc : bridge->channels) {
        if (mc->id != done.channelId) continue;
        mc->stats.held -= 1;
        if (reason < 0x80) {
            mc->stats.acknowledged += 1;
        } else {
            mc->stats.refused += 1;
            if (!mc->refusalSaid) {
                mc->refusalSaid = true;
                Say("%s: the broker refuses its messages (%s); they are lost", mc->topic.c_str(),
                    mosquitto_reason_string(reason));
            }
        }
        return;
    }
}

}  // namespace kobu

using kobu::MappedChannel;

extern "C" KOBU_MQTT_API int32_t KOBU_MqttChannel(KOBU_Mqtt *bridge, HpidRecord *hpid, void *channel,
                                                  const char *name, uint32_t address) {
    if (bridge == nullptr || hpid == nullptr) return KOBU_MQTT_EARG;
    if (name != nullptr && std::strlen(name) > KOBU_MQTT_MAX_NAME) return KOBU_MQTT_EARG;
    if (channel == nullptr) return KOBU_MQTT_ECHANNEL;
    if (kobu::FindMapped(bridge, channel) != nullptr) return KOBU_MQTT_EEXIST;
    // The channel's kind, asked of the library: only an output channel has a
    // write status (-9 when it is closed); an input channel answers -4.
    int32_t pending = 0;
    int32_t kind = KOBU_Write_Status(channel, &pending);
    bool output = kind == 0 || kind == -9;
    if (!output && kind != -4) return KOBU_MQTT_ECHANNEL;
    MappedChannel *mc = nullptr;
    try {
        mc = new MappedChannel{};
        mc->channel = channel;
        mc->procId = static_cast<uint32_t>(hpid->ProcID);
        mc->address = address;
        mc->output = output;
        mc->name = kobu::SanitiseLevel(name != nullptr ? name : kobu::HexAddress(address));
        mc->topic = bridge->base + "/" + std::to_string(mc->procId) + "/" + mc->name;
        if (output) {
            mc->toTarget = mc->topic + "/to-target";
            // The channel may hold a message written whole under an earlier
            // mapping and not yet taken: flushed at the first pump, as if just written.
            mc->flushWatch = true;
            mc->flushedPending = -1;
        }
        for (const MappedChannel *other : bridge->channels) {
            if (other->topic == mc->topic) {
                delete mc;
                return KOBU_MQTT_EEXIST;
            }
        }
        auto retired = bridge->retiredSeq.find(mc->topic);
        mc->nextSeq = retired != bridge->retiredSeq.end() ? retired->second : 1;
        mc->id = bridge->nextChannelId++;
        mc->infoPending = true;
        bridge->channels.push_back(mc);
        if (output) kobu::Claim(bridge, mc);
    } catch (const std::bad_alloc &) {
        std::erase(bridge->channels, mc);
        delete mc;
        return KOBU_MQTT_ENOMEM;
    }
    if (bridge->online) kobu::Announce(bridge, mc);
    return KOBU_MQTT_OK;
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttRemove(KOBU_Mqtt *bridge, void *channel) {
    if (bridge == nullptr) return KOBU_MQTT_EARG;
    MappedChannel *mc = kobu::FindMapped(bridge, channel);
    if (mc == nullptr) return KOBU_MQTT_ENOENT;
    // An output channel's subscription stays: what comes for it meanwhile is
    // held for the next channel on its topic (a host that attaches again).
    if (!mc->output) {
        try {
            bridge->retiredSeq[mc->topic] = mc->nextSeq;
        } catch (const std::bad_alloc &) {
            // The topic would count from 1 again if mapped again; nothing else is lost.
        }
    }
    std::erase(bridge->channels, mc);
    delete mc;
    return KOBU_MQTT_OK;
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttGetChannelStats(KOBU_Mqtt *bridge, void *channel,
                                                          KOBU_MqttChannelStats *stats) {
    if (bridge == nullptr || stats == nullptr) return KOBU_MQTT_EARG;
    MappedChannel *mc = kobu::FindMapped(bridge, channel);
    if (mc == nullptr) return KOBU_MQTT_ENOENT;
    *stats = mc->stats;
    return KOBU_MQTT_OK;
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttTopic(KOBU_Mqtt *bridge, void *channel, char *buffer, uint32_t size) {
    if (bridge == nullptr || buffer == nullptr) return KOBU_MQTT_EARG;
    const std::string *topic = &bridge->base;
    if (channel != nullptr) {
        MappedChannel *mc = kobu::FindMapped(bridge, channel);
        if (mc == nullptr) return KOBU_MQTT_ENOENT;
        topic = mc->output ? &mc->toTarget : &mc->topic;
    }
    if (topic->size() >= size) return KOBU_MQTT_EARG;
    std::memcpy(buffer, topic->c_str(), topic->size() + 1);
    return KOBU_MQTT_OK;
}
