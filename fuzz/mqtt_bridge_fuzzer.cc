// mqtt_bridge_fuzzer.cc - libFuzzer harness: what a broker and a host hand the MQTT bridge.
//
// libmosquitto parses the broker's packets; what the bridge takes from them
// is a to-target message (topic, payload, retain flag) and acknowledgements
// of packet ids. Both are driven here on a bridge record that no broker
// backs, with output channels of a simulated processor mapped, removed and
// read by the target in between. From the host it takes a broker URL, level
// names and a credentials file; those go through their parsers, and the info
// the bridge would publish for them goes through kobu-log's info parser.
// Besides memory errors and undefined behaviour, a finding is any broken
// promise: bytes reaching the target that were not accepted for its channel
// or not in order, accepted bytes that never arrive, a retained or oversize
// message taken, held bytes past their bound, counts that disagree with the
// queues, a sanitised level a subscriber would not accept, or an info that
// kobu-log cannot read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bridge.h"
#include "fuzz_world.h"
#include "log/mqtt_lab.h"
#include "topics.h"

namespace {

using fuzz::Reader;
using Bytes = std::vector<uint8_t>;

FILE *gReport = nullptr;  // the real standard error; the bridge's own lines go to /dev/null

[[noreturn]] void Broken(const char *what) {
    fprintf(gReport, "mqtt_bridge_fuzzer: %s\n", what);
    abort();
}

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// ---- the host's strings ---------------------------------------------------------------

// A URL the parser takes keeps its promises, and says the same again when
// written back.
void CheckUrl(const std::string &text) {
    kobu::BrokerUrl url;
    if (!kobu::ParseBrokerUrl(text.c_str(), &url)) return;
    if (url.host.empty() || url.port == 0 || url.prefix.empty()) Broken("a URL taken without host, port or prefix");
    if (url.prefix.find_first_of("+#") != std::string::npos || url.prefix.front() == '/' ||
        url.prefix.back() == '/' || url.prefix.find("//") != std::string::npos)
        Broken("a URL taken with a bad prefix");
    std::string again = std::string(url.tls ? "mqtts://" : "mqtt://") +
                        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
                        std::to_string(url.port) + "/" + url.prefix;
    kobu::BrokerUrl back;
    if (!kobu::ParseBrokerUrl(again.c_str(), &back) || back.host != url.host || back.port != url.port ||
        back.prefix != url.prefix || back.tls != url.tls)
        Broken("a URL written back reads differently");
    // kobu-log takes every URL the bridge takes (it is the subscriber of the same lab).
    kobulog::MqttUrl log;
    std::string problem;
    if (!kobulog::ParseMqttUrl(again, &log, &problem) || log.prefix != url.prefix || log.port != url.port)
        Broken("kobu-log refuses or reads differently a URL the bridge takes");
}

// A sanitised level is one level of valid UTF-8 without wildcards or
// control bytes, the same as kobu-log's; the info the bridge publishes for
// it reads back in kobu-log and names the topic's channel.
void CheckLevelAndInfo(const std::string &board, const std::string &name, uint16_t procId, uint32_t address) {
    std::string level = kobu::SanitiseLevel(name);
    if (level.empty() || level.find_first_of("/+#") != std::string::npos) Broken("a sanitised level with a wildcard");
    for (unsigned char c : level)
        if (c < 0x20 || c == 0x7f) Broken("a sanitised level with a control byte");
    if (mosquitto_validate_utf8(level.data(), static_cast<int>(level.size())) != MOSQ_ERR_SUCCESS)
        Broken("a sanitised level that is not UTF-8");
    if (!name.empty() && level.size() != name.size()) Broken("sanitising changed the level's length");
    if (level != kobulog::SanitiseLevel(name)) Broken("the bridge and kobu-log sanitise a level differently");
    if (kobu::SanitiseLevel(level) != level) Broken("sanitising a sanitised level changed it");

    std::string b = kobu::SanitiseLevel(board);
    std::string info = "{\"board\":" + kobu::JsonString(b) + ",\"processor\":" + std::to_string(procId) +
                       ",\"channel\":" + kobu::JsonString(level) + ",\"address\":\"" + kobu::HexAddress(address) +
                       "\",\"direction\":\"up\",\"format\":\"framed\",\"session\":\"0123456789abcdef\"}";
    kobulog::ChannelInfo parsed;
    std::string problem;
    if (!kobulog::ParseChannelInfo(reinterpret_cast<const uint8_t *>(info.data()), info.size(), &parsed, &problem)) {
        // Only an info past kobu-log's size bound may be refused.
        if (info.size() <= kobulog::kMaxInfoBytes) Broken("kobu-log refuses an info the bridge publishes");
        return;
    }
    if (parsed.board != b || parsed.channel != level || parsed.processor != procId || parsed.address != address)
        Broken("an info reads back differently");
    kobulog::TopicParts topic =
        kobulog::ClassifyTopic("lab", "lab/" + b + "/" + std::to_string(procId) + "/" + level + "/info");
    if (topic.kind != kobulog::TopicKind::kInfo || !kobulog::InfoMatchesTopic(parsed, topic))
        Broken("kobu-log does not find the info's channel in its topic");
}

// The credentials file: the bridge's reader against the line it holds.
void CheckCredentials(const std::string &directory, const Bytes &content) {
    std::string path = directory + "/auth";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool whole = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!whole) return;
    std::string line = Text(content).substr(0, 1024);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    bool good = colon != std::string::npos && colon > 0 && colon < 256 && line.size() - colon - 1 < 256;
    KOBU_MqttCredentials creds;
    int32_t rc = KOBU_MqttReadCredentials(path.c_str(), &creds);
    if ((rc == KOBU_MQTT_OK) != good) Broken("the credentials file was judged wrongly");
    if (good && (memcmp(creds.user, line.data(), colon) != 0 || creds.user[colon] != '\0' ||
                 memcmp(creds.password, line.data() + colon + 1, line.size() - colon - 1) != 0 ||
                 creds.password[line.size() - colon - 1] != '\0'))
        Broken("the credentials read are not the file's");
    if (!good) {
        for (char c : creds.user)
            if (c != '\0') Broken("a refused credentials file left a user behind");
    }
    kobulog::MqttCredentials logCreds;
    std::string problem;
    if (kobulog::LoadMqttCredentials(path.c_str(), &logCreds, &problem) &&
        (logCreds.user.empty() || logCreds.user.find('\n') != std::string::npos ||
         logCreds.password.find('\n') != std::string::npos))
        Broken("kobu-log took an empty user or one with a line end");
    unlink(path.c_str());
}

// ---- the bridge's channels ------------------------------------------------------------------

constexpr int kOutputs = 3;
constexpr uint32_t kAddress[kOutputs] = {0x300, 0x304, 0x308};
constexpr uint32_t kTargetBuffer = 0x4000;

struct Output {
    void *channel = nullptr;
    bool mapped = false;
    std::string topic;        // its to-target topic while mapped
    Bytes expected;           // every byte accepted for it, in order
    uint64_t writtenBefore = 0;  // bytes written under earlier mappings
    bool headLeft = false;    // a removal left the head of a message in the channel, unflushed
};

struct Harness {
    KOBU_Mqtt *bridge = nullptr;
    fuzz::Proc *proc = nullptr;
    Output out[kOutputs];
    void *input = nullptr;  // an input channel mapped too: to-target messages never go to it
    std::deque<std::pair<std::string, Bytes>> unclaimed;  // the shadow of bridge->unclaimed
};

kobu::MappedChannel *Mapped(Harness &h, int i) { return kobu::FindMapped(h.bridge, h.out[i].channel); }

// The bytes the target has taken on address, in order.
Bytes Transferred(const fuzz::Proc &p, uint32_t address) {
    Bytes got;
    for (const SimRequest &r : p.sim->requests)
        if (r.code == KOBU_REQ_TRANSFER && r.block.NotifyParam == address)
            got.insert(got.end(), r.data.begin(), r.data.end());
    return got;
}

void CheckCounts(Harness &h) {
    const KOBU_Mqtt *b = h.bridge;
    uint64_t held = 0;
    for (const auto &u : b->unclaimed) held += u.second.size();
    if (held != b->unclaimedBytes) Broken("unclaimedBytes differs from what is held");
    if (b->unclaimedBytes > b->options.toTargetQueue) Broken("more bytes held for unmapped topics than the bound");
    if (b->unclaimed.size() != h.unclaimed.size()) Broken("messages held for unmapped topics went missing");
    for (size_t i = 0; i < h.unclaimed.size(); ++i)
        if (b->unclaimed[i].first != h.unclaimed[i].first || b->unclaimed[i].second != h.unclaimed[i].second)
            Broken("a held message changed");
    uint64_t inflight = 0;
    for (const auto &f : b->inflight) inflight += f.second.bytes;
    if (inflight != b->inflightBytes) Broken("inflightBytes differs from the messages in flight");
    for (int i = 0; i < kOutputs; ++i) {
        kobu::MappedChannel *mc = Mapped(h, i);
        if (mc == nullptr) continue;
        uint64_t queued = 0;
        for (const Bytes &m : mc->queue) queued += m.size();
        if (!mc->queue.empty() && mc->frontDone >= mc->queue.front().size()) Broken("a written message stays queued");
        if (queued - mc->frontDone != mc->stats.queued) Broken("stats.queued differs from the queue");
        if (h.out[i].writtenBefore + mc->stats.written + mc->stats.queued != h.out[i].expected.size())
            Broken("written and queued bytes differ from the bytes accepted");
        Bytes got = Transferred(*h.proc, kAddress[i]);
        if (got.size() > h.out[i].expected.size() || !std::equal(got.begin(), got.end(), h.out[i].expected.begin()))
            Broken("the target got bytes other than those accepted, in order");
    }
}

void Pump(Harness &h) {
    for (int i = 0; i < kOutputs; ++i)
        if (kobu::MappedChannel *mc = Mapped(h, i)) kobu::PumpOutput(mc);
    (void)kobu::QueuesFull(h.bridge);
}

// One to-target message as the message callback hands it over.
void ToTarget(Harness &h, const std::string &topic, const Bytes &payload, bool retained) {
    int target = -1;
    for (int i = 0; i < kOutputs; ++i)
        if (h.out[i].mapped && h.out[i].topic == topic) target = i;
    kobu::MappedChannel *mc = target >= 0 ? Mapped(h, target) : nullptr;
    uint64_t received = mc != nullptr ? mc->stats.received : 0;
    size_t held = h.bridge->unclaimed.size();
    kobu::TakeToTarget(h.bridge, topic.c_str(), payload.data(), static_cast<int>(payload.size()), retained);
    if (mc != nullptr) {
        bool taken = mc->stats.received != received;
        if (taken && (retained || payload.size() > h.bridge->options.toTargetQueue))
            Broken("a retained or oversize message was taken");
        if (!taken && !retained && payload.size() <= h.bridge->options.toTargetQueue)
            Broken("a good message was not taken");
        if (taken) h.out[target].expected.insert(h.out[target].expected.end(), payload.begin(), payload.end());
        if (h.bridge->unclaimed.size() != held) Broken("a message of a mapped topic was held as unclaimed");
        return;
    }
    if (h.bridge->unclaimed.size() == held) return;
    if (retained || h.bridge->unclaimed.size() != held + 1) Broken("a retained message was held");
    h.unclaimed.emplace_back(topic, payload);
}

void Map(Harness &h, int i, const std::string &name) {
    Output &o = h.out[i];
    int32_t rc = KOBU_MqttChannel(h.bridge, h.proc->hpid, o.channel, name.c_str(), kAddress[i]);
    if (rc != KOBU_MQTT_OK) {
        bool tooLong = strlen(name.c_str()) > KOBU_MQTT_MAX_NAME;
        if (!o.mapped && rc != (tooLong ? KOBU_MQTT_EARG : KOBU_MQTT_EEXIST)) Broken("mapping an output channel failed");
        return;
    }
    if (o.mapped) Broken("a channel was mapped twice");
    kobu::MappedChannel *mc = Mapped(h, i);
    o.mapped = true;
    o.topic = mc->toTarget;
    if (!mc->output || o.topic != mc->topic + "/to-target") Broken("an output channel without its to-target topic");
    // What was held for its topic is now its own, in order.
    for (auto it = h.unclaimed.begin(); it != h.unclaimed.end();) {
        if (it->first != o.topic) {
            ++it;
            continue;
        }
        o.expected.insert(o.expected.end(), it->second.begin(), it->second.end());
        it = h.unclaimed.erase(it);
    }
}

void Unmap(Harness &h, int i) {
    Output &o = h.out[i];
    kobu::MappedChannel *mc = Mapped(h, i);
    if (mc == nullptr) return;
    // Its queue is dropped; what KOBU_Write took stays in the channel.
    o.writtenBefore += mc->stats.written;
    o.headLeft = o.headLeft || mc->frontDone > 0;
    o.expected.resize(o.writtenBefore);
    if (KOBU_MqttRemove(h.bridge, o.channel) != KOBU_MQTT_OK) Broken("removing a mapped channel failed");
    o.mapped = false;
}

void ReadRequest(Harness &h, int i, uint32_t units) {
    SimSendReadRequest(h.proc->sim, kAddress[i], kTargetBuffer + 0x1000 * static_cast<uint32_t>(i), units, 7);
    SimPoll(h.proc->sim);
}

// Messages in flight as publishing leaves them, then the broker's
// acknowledgements of arbitrary packet ids and reasons.
void Acknowledgements(Harness &h, Reader &r) {
    kobu::MappedChannel *in = kobu::FindMapped(h.bridge, h.input);
    for (int n = r.u8() % 8; n > 0; --n) {
        int mid = 1 + r.u8() % 16;
        if (h.bridge->inflight.count(mid)) continue;
        uint32_t bytes = r.u16();
        bool ofChannel = in != nullptr && r.flag();
        h.bridge->inflight[mid] = kobu::InFlight{ofChannel ? in->id : 0, bytes};
        h.bridge->inflightBytes += bytes;
        if (ofChannel) {
            in->stats.held += 1;
            in->stats.published += 1;
        }
    }
    for (int n = r.u8() % 8; n > 0; --n) kobu::Acknowledge(h.bridge, 1 + r.u8() % 16, r.u8());
    if (in != nullptr && in->stats.acknowledged + in->stats.refused + in->stats.held != in->stats.published)
        Broken("acknowledged, refused and held do not add up to published");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::World &world = []() -> fuzz::World & {
        gReport = stderr;
        FILE *quiet = fopen("/dev/null", "w");
        if (quiet != nullptr) stderr = quiet;  // the lines the bridge says; sanitizer reports use fd 2
        mosquitto_lib_init();
        return fuzz::TheWorld(fuzz::Mode::Memory);
    }();
    Reader r(data, size);

    CheckUrl(Text(r.chunk()));
    std::string boardName = Text(r.chunk());
    CheckLevelAndInfo(boardName, Text(r.chunk()), r.u16(), r.u32());
    if (r.flag()) CheckCredentials(world.directory, r.chunk());

    Harness h;
    h.proc = &world.procs[0];
    KOBU_Mqtt *b = new KOBU_Mqtt{};
    h.bridge = b;
    KOBU_MqttDefaults(&b->options);
    b->options.toTargetQueue = 1 + r.u16() % 4096;
    b->board = kobu::SanitiseLevel(boardName);
    b->base = "lab/" + b->board;
    b->statusTopic = b->base + "/status";
    b->connack = -1;
    b->nextChannelId = 1;
    for (int i = 0; i < kOutputs; ++i)
        if (KOBU_OpenChannel(h.proc->hpid, KOBU_CHANNEL_OUTPUT, "out", kAddress[i], &h.out[i].channel, 0) != 0)
            Broken("an output channel cannot be opened");
    if (KOBU_OpenChannel(h.proc->hpid, KOBU_CHANNEL_INPUT, "in", 0x100, &h.input, 0) != 0)
        Broken("an input channel cannot be opened");
    if (KOBU_MqttChannel(b, h.proc->hpid, h.input, "in", 0x100) != KOBU_MQTT_OK) Broken("the input channel cannot be mapped");

    for (int step = 0; step < 64 && !r.empty(); ++step) {
        uint8_t op = r.u8();
        int i = (op >> 4) % kOutputs;
        switch (op % 8) {
        case 0:
        case 1: {  // a to-target message: a mapped channel's topic, another of the board, or any
            uint8_t how = r.u8();
            std::string topic;
            if (how % 3 == 0 && h.out[i].mapped) topic = h.out[i].topic;
            else if (how % 3 == 1) topic = b->base + "/" + std::to_string(h.proc->id) + "/" + Text(r.chunk()) + "/to-target";
            else topic = Text(r.chunk());
            topic = topic.c_str();  // a topic on the wire holds no NUL
            Bytes payload = r.chunk();
            // Now and then one just past the bound.
            if (how & 0x80) payload.resize(b->options.toTargetQueue + (how & 1), static_cast<uint8_t>(how));
            ToTarget(h, topic, payload, (how & 0x40) != 0);
            break;
        }
        case 2: Map(h, i, Text(r.chunk())); break;
        case 3: Unmap(h, i); break;
        case 4:
        case 5: ReadRequest(h, i, 1 + r.u16() % 2048); break;
        case 6: Pump(h); break;
        default: Acknowledgements(h, r); break;
        }
        CheckCounts(h);
    }

    // The target reads until nothing more comes: every accepted byte of a
    // mapped channel arrives.
    for (int round = 0, idle = 0; round < 400 && idle < 4; ++round) {
        size_t before = 0;
        for (int i = 0; i < kOutputs; ++i) before += Transferred(*h.proc, kAddress[i]).size();
        Pump(h);
        // A channel no longer mapped is the host's to flush, and so is the
        // head of a message whose rest a removal dropped with its queue.
        for (int i = 0; i < kOutputs; ++i)
            if (h.out[i].headLeft || !h.out[i].mapped) KOBU_Flush(h.out[i].channel);
        for (int i = 0; i < kOutputs; ++i) ReadRequest(h, i, 4096);
        Pump(h);
        size_t after = 0;
        for (int i = 0; i < kOutputs; ++i) after += Transferred(*h.proc, kAddress[i]).size();
        idle = after == before ? idle + 1 : 0;
    }
    CheckCounts(h);
    for (int i = 0; i < kOutputs; ++i) {
        size_t got = Transferred(*h.proc, kAddress[i]).size();
        if (got == h.out[i].expected.size()) continue;
        kobu::MappedChannel *mc = Mapped(h, i);
        fprintf(gReport, "mqtt_bridge_fuzzer: channel %d (%s) got %zu of %zu bytes, %llu queued\n", i,
                h.out[i].mapped ? "mapped" : "not mapped", got, h.out[i].expected.size(),
                mc != nullptr ? static_cast<unsigned long long>(mc->stats.queued) : 0ull);
        Broken("accepted bytes never reached the target");
    }

    for (int i = 0; i < kOutputs; ++i) KOBU_MqttRemove(b, h.out[i].channel);
    KOBU_MqttRemove(b, h.input);
    delete b;
    for (int i = 0; i < kOutputs; ++i) KOBU_CloseChannel(h.out[i].channel);
    KOBU_CloseChannel(h.input);
    fuzz::WorldReset(world);
    return 0;
}
