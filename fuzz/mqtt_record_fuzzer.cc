// mqtt_record_fuzzer.cc - libFuzzer harness: what a broker delivers to kobu-log record-mqtt.
//
// The input is a short series of MQTT messages (topic, payload, retain flag,
// "seq" user properties) handed to record-mqtt's own message callback, as
// the command does on arrival: infos and up messages in any order, framed
// and raw, duplicates, gaps, bad headers, foreign topics. The record file is
// kept in memory (the records pending for the file). Besides memory errors
// and undefined behaviour, a finding is any broken promise: a record whose
// count is not 8 + its payload length, a ProcID not handed out (or past
// 65535), a record with another channel's address or with bytes other than
// the message's payload, a record from a refused or duplicate message, a
// sequence number not above the last of its session, or a side table line
// with a field holding a space.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The command's file, whole: its callback and records are file-local.
#include "log/mqtt_record.cc"

namespace {

using namespace kobulog;

// Reads the fuzzer's bytes front to back; past the end every value is 0.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t u8() { return empty() ? 0 : data[at++]; }
    // One byte of length (255: two more bytes of length), then that many bytes.
    std::string chunk() {
        size_t n = u8();
        if (n == 255) n = u8() | static_cast<size_t>(u8()) << 8;
        if (n > size - at) n = empty() ? 0 : size - at;
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
};

[[noreturn]] void Broken(const char *what, size_t message) {
    fprintf(stderr, "mqtt_record_fuzzer: %s (message %zu)\n", what, message);
    abort();
}

void PutLe(std::string &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// Every record in pending after the version word: count = 8 + payload, a
// ProcID the lab gave out (the address was checked as each record came).
void CheckRecords(const Recorder &r) {
    const std::vector<uint8_t> &p = r.out.pending;
    if (p.size() < 4 || Load32(p.data()) != kRecordVersion) Broken("the record file lost its version word", 0);
    size_t at = 4, records = 0;
    while (at < p.size()) {
        if (p.size() - at < kHeaderSize) Broken("a record header cut short", records);
        uint16_t count = Load16(&p[at]);
        uint16_t procId = Load16(&p[at + 2]);
        if (count < kHeaderSize || count > p.size() - at) Broken("a record count beyond the bytes written", records);
        if (procId == 0 || procId > r.lab.procs.size() || procId > kMaxLabProcIds)
            Broken("a record names a ProcID the lab did not give out", records);
        at += count;
        ++records;
    }
    if (records != r.recorded) Broken("records written differ from the messages counted as recorded", records);
}

// The side table: a first line, then one line per ProcID in order, each
// field free of spaces and control bytes.
void CheckSideTable(const Lab &lab) {
    std::string text = SideTableText(lab);
    if (text.rfind("KOBUBOARDS 1\n", 0) != 0) Broken("the side table lost its first line", 0);
    size_t lines = 0;
    for (size_t at = 13; at < text.size(); ++lines) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) Broken("the side table ends inside a line", lines);
        std::string line = text.substr(at, end - at);
        if (line.rfind(std::to_string(lines + 1) + " ", 0) != 0) Broken("a side table line out of ProcID order", lines);
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) Broken("a control byte in the side table", lines);
        if (line.find("  ") != std::string::npos || line.back() == ' ') Broken("an empty side table field", lines);
        at = end + 1;
    }
    if (lines != lab.procs.size()) Broken("side table lines differ from the ProcIDs", lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)once;
    Input in{data, size};
    Recorder r;
    uint8_t setup = in.u8();
    r.url.prefix = (setup & 1) ? "lab/bench3" : "lab";
    // Refusal lines only when asked for: printing them all slows the search.
    if (!(setup & 2)) r.refusalLines = kRefusalLines + 1;
    r.procLimitSaid = true;
    r.out.pending = {2, 0, 0, 0};
    std::string lastInfoTopic;  // for topics "the data topic of the last info"
    for (size_t n = 0; n < 24 && !in.empty(); ++n) {
        uint8_t control = in.u8();
        // Bits: 0 retained; 1-2 seq property (none, given, given twice, the
        // framed prefix's); 3 the data topic of the last info; 4 a frame built
        // from the channel's info around the payload; 5 a second user property.
        std::string topic = (control & 8) && !lastInfoTopic.empty()
                                ? lastInfoTopic.substr(0, lastInfoTopic.size() - 5)
                                : in.chunk();
        topic = topic.c_str();  // a topic on the wire holds no NUL
        std::string payload = in.chunk();
        TopicParts parts = ClassifyTopic(r.url.prefix, topic);
        if (parts.kind == TopicKind::kInfo) lastInfoTopic = topic;
        LabChannel *known = parts.kind == TopicKind::kData ? LabFindChannel(r.lab, parts.key) : nullptr;
        if ((control & 16) && known != nullptr) {
            std::string framed;
            PutLe(framed, static_cast<uint64_t>(in.u8()) + 1 + known->lastSeq, 8);
            PutLe(framed, 8 + payload.size(), 2);
            PutLe(framed, known->info.processor, 2);
            PutLe(framed, known->info.address, 4);
            payload = framed + payload;
        }
        mosquitto_property *props = nullptr;
        std::string seq;
        switch (control >> 1 & 3) {
        case 1:
        case 2: seq = in.chunk(); break;
        case 3: seq = payload.size() >= 8 ? std::to_string(Load64(reinterpret_cast<const uint8_t *>(payload.data()))) : "0"; break;
        default: break;
        }
        if (control & 32) mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "unit", "mV");
        if (control >> 1 & 3) mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", seq.c_str());
        if ((control >> 1 & 3) == 2)
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", seq.c_str());

        std::vector<char> topicText(topic.begin(), topic.end());
        topicText.push_back('\0');
        std::vector<uint8_t> body(payload.begin(), payload.end());
        mosquitto_message msg{};
        msg.topic = topicText.data();
        msg.payload = body.empty() ? nullptr : body.data();
        msg.payloadlen = static_cast<int>(body.size());
        msg.qos = 1;
        msg.retain = (control & 1) != 0;

        size_t pendingBefore = r.out.pending.size();
        uint64_t refusedBefore = r.refused, recordedBefore = r.recorded, duplicatesBefore = r.lab.duplicates;
        std::string sessionBefore = known != nullptr ? known->info.session : "";
        uint64_t lastSeqBefore = known != nullptr ? known->lastSeq : 0;
        size_t channelsBefore = r.lab.channels.size();
        OnMessage(nullptr, &r, &msg, props);
        mosquitto_property_free_all(&props);

        size_t grew = r.out.pending.size() - pendingBefore;
        if (r.refused != refusedBefore && (grew != 0 || r.recorded != recordedBefore))
            Broken("a refused message was recorded", n);
        if (r.lab.duplicates != duplicatesBefore && grew != 0) Broken("a duplicate was recorded", n);
        if (r.lab.channels.size() < channelsBefore) Broken("the lab forgot a channel", n);
        if (grew == 0) continue;
        // A recorded message: a data topic of a known up channel, its whole
        // payload after the header, its seq above the last of its session.
        if (known == nullptr || parts.kind != TopicKind::kData || r.recorded != recordedBefore + 1)
            Broken("a record from a message that is not an up message of a known channel", n);
        LabChannel *ch = LabFindChannel(r.lab, parts.key);
        if (ch != known || !ch->info.up) Broken("a record of a down channel", n);
        const uint8_t *rec = r.out.pending.data() + pendingBefore;
        size_t skip = ch->info.framed ? 16 : 0;
        if (body.size() < skip || grew != kHeaderSize + body.size() - skip) Broken("a record of the wrong length", n);
        if (Load16(rec) != grew || Load16(rec + 2) != ch->procId || Load32(rec + 4) != ch->info.address)
            Broken("a record header that is not the channel's", n);
        if (memcmp(rec + kHeaderSize, body.data() + skip, body.size() - skip) != 0)
            Broken("a record payload other than the message's", n);
        if (ch->info.session == sessionBefore && ch->lastSeq <= lastSeqBefore)
            Broken("a seq not above the last of its session was recorded", n);
    }
    CheckRecords(r);
    CheckSideTable(r.lab);
    return 0;
}
