// kobu-log's view of a lab's MQTT topics: URLs, credentials, topic names, up messages, and the lab's bookkeeping.
#include "log/mqtt_lab.h"

#include <mosquitto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/record.h"

namespace kobulog {

// ---- URL and credentials ----------------------------------------------------------

bool ParseMqttUrl(const std::string &text, MqttUrl *url, std::string *problem) {
    // The result is built in a local and copied to *url only at the end, so each early return
    // leaves the caller's value as it was. The default port 1883 stands until the scheme or an
    // explicit port replaces it.
    MqttUrl u;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        u.tls = true;
        u.port = 8883;
    } else {
        *problem = "URL " + text + " is neither mqtt://HOST[:PORT]/PREFIX nor mqtts://...";
        return false;
    }
    // The first slash ends the authority; later slashes belong to the prefix. Without one,
    // substr(0, npos) takes the whole rest as authority, and the empty prefix is refused further
    // down.
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        // The "?" makes a missing closing bracket fail the same check as junk after the bracket,
        // so close is a real position when the host is cut out.
        std::string tail = close == std::string::npos ? "?" : authority.substr(close + 1);
        if (!tail.empty() && tail[0] != ':') {
            *problem = "URL " + text + ": bad bracketed host";
            return false;
        }
        u.host = authority.substr(1, close - 1);
        hasPort = !tail.empty();
        if (hasPort) port = tail.substr(1);
    } else {
        size_t colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) {
        *problem = "URL " + text + " names no host";
        return false;
    }
    if (hasPort) {
        // strtol alone would take signs, leading blanks and trailing text, so the characters are
        // checked first. At most five digits also keeps the value far from overflow: 99999 still
        // parses and then fails the range check.
        bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        long n = digits ? strtol(port.c_str(), nullptr, 10) : 0;
        if (!digits || n < 1 || n > 65535) {
            *problem = "URL " + text + ": port must be 1 to 65535";
            return false;
        }
        u.port = static_cast<int>(n);
    }
    u.prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (u.prefix.empty()) {
        *problem = "URL " + text + " has no topic prefix (mqtt://HOST:PORT/PREFIX)";
        return false;
    }
    // front() and back() need the non-empty prefix established just above. "lab//a", "/lab" and
    // "lab/" are each refused, as they would hold an empty level.
    bool emptyLevel = u.prefix.front() == '/' || u.prefix.back() == '/' || u.prefix.find("//") != std::string::npos;
    // The recorder subscribes to the prefix with "/#" appended, and ClassifyTopic compares it byte
    // by byte, so a wildcard inside it would subscribe to topics that are then never recognised.
    if (u.prefix.find_first_of("+#") != std::string::npos || u.prefix.find('\0') != std::string::npos || emptyLevel) {
        *problem = "URL " + text + ": the topic prefix must not hold '+', '#', NUL or an empty level";
        return false;
    }
    *url = u;
    return true;
}

bool LoadMqttCredentials(const char *authFile, MqttCredentials *creds, std::string *problem) {
    MqttCredentials c;
    if (authFile == nullptr) {
        const char *user = getenv("KOBU_MQTT_USER");
        const char *password = getenv("KOBU_MQTT_PASSWORD");
        // Without a user name the call still succeeds, with given false, and a password set on its
        // own is ignored.
        if (user != nullptr && *user != '\0') {
            c.given = true;
            c.user = user;
            c.password = password ? password : "";
        }
        *creds = c;
        return true;
    }
    FILE *f = fopen(authFile, "r");
    if (f == nullptr) {
        *problem = std::string("cannot read --mqtt-auth ") + authFile + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // The check is made on the open descriptor, not the path, so the mode belongs to the very file
    // that is read. Any group or other permission bit refuses it, not just the read bits.
    if (fstat(fileno(f), &st) != 0 || (st.st_mode & 077) != 0) {
        fclose(f);
        *problem = std::string("--mqtt-auth ") + authFile + " may be read by others (chmod 600 it)";
        return false;
    }
    char line[1024];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // An empty or unreadable file becomes an empty line, which then fails for want of a colon.
    std::string first = got ? line : "";
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    // The first colon splits the line, so a password may hold colons: "lab:a:b" gives user "lab"
    // and password "a:b". An empty user is refused, an empty password is not.
    size_t colon = first.find(':');
    if (colon == std::string::npos || colon == 0) {
        *problem = std::string("--mqtt-auth ") + authFile + ": the first line is not user:password";
        return false;
    }
    c.given = true;
    c.user = first.substr(0, colon);
    c.password = first.substr(colon + 1);
    *creds = c;
    return true;
}

// ---- topics -----------------------------------------------------------------------

std::string SanitiseLevel(const std::string &level) {
    if (level.empty()) return "_";
    std::string s = level;
    for (char &ch : s) {
        // Where char is signed, bytes from 0x80 are negative and would pass as below 0x20; the
        // cast keeps UTF-8 text out of the control character test.
        unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '/' || ch == '+' || ch == '#' || u < 0x20 || u == 0x7f) ch = '_';
    }
    // A topic must be UTF-8 the broker takes: otherwise every byte from 0x80 goes too.
    if (mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) != MOSQ_ERR_SUCCESS)
        for (char &ch : s)
            if (static_cast<unsigned char>(ch) >= 0x80) ch = '_';
    return s;
}

TopicParts ClassifyTopic(const std::string &prefix, const std::string &topic) {
    TopicParts t;
    // The size test comes first so that indexing the byte after the prefix stays in bounds. That
    // byte must be a slash, otherwise prefix "lab" would also claim "lab2/x".
    if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0 ||
        topic[prefix.size()] != '/')
        return t;
    std::vector<std::string> levels;
    size_t at = prefix.size() + 1;
    while (true) {
        size_t slash = topic.find('/', at);
        levels.push_back(topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
        // Reached only when another slash follows the fourth level. Returning here also bounds the
        // vector, however many slashes the topic has.
        if (levels.size() == 4) return t;  // a fifth level: no topic of ours
    }
    for (const std::string &level : levels)
        if (level.empty()) return t;
    t.board = levels[0];
    // "status" is special only as the second and last level. With a third level after it, it is an
    // ordinary processor level.
    if (levels.size() == 2 && levels[1] == "status") {
        t.kind = TopicKind::kStatus;
        return t;
    }
    if (levels.size() < 3) return t;
    t.proc = levels[1];
    t.channel = levels[2];
    t.key = levels[0] + "/" + levels[1] + "/" + levels[2];
    // The suffixes count only at the fourth level, so a channel that is itself called "info" is
    // still data at depth three. An unknown fourth level leaves kind at kOther although board,
    // proc, channel and key are filled in, so callers must go by kind.
    if (levels.size() == 3) t.kind = TopicKind::kData;
    else if (levels[3] == "info") t.kind = TopicKind::kInfo;
    else if (levels[3] == "to-target") t.kind = TopicKind::kToTarget;
    return t;
}

// ---- up messages -------------------------------------------------------------------

bool ParseSeq(const char *text, uint64_t *seq) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        uint64_t d = static_cast<uint64_t>(*c - '0');
        // Tests v * 10 + d against the limit without computing it. With v = 1844674407370955161, d
        // = 5 gives exactly 2^64-1 and passes, while d = 6 lowers the bound to ...160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    // Zero is kept out because lastSeq uses 0 for "none yet".
    if (v == 0) return false;
    *seq = v;
    return true;
}

bool DecodeUpMessage(const ChannelInfo &info, const uint8_t *data, size_t length, const char *seqProperty,
                     UpMessage *out, std::string *problem) {
    uint64_t propertySeq = 0;
    // A malformed property refuses a framed message too, even though the frame carries its own
    // number.
    if (seqProperty != nullptr && !ParseSeq(seqProperty, &propertySeq)) {
        *problem = std::string("seq property \"") + seqProperty + "\" is not a number from 1";
        return false;
    }
    UpMessage m;
    char text[160];
    if (info.framed) {
        // Must precede the loads, which read up to byte 15, and the subtraction length - 8, which
        // would wrap for shorter input.
        if (length < 16) {
            snprintf(text, sizeof text, "framed message of %zu bytes, shorter than its 16-byte frame", length);
            *problem = text;
            return false;
        }
        m.seq = Load64(data);
        uint16_t count = Load16(data + 8);
        uint16_t procId = Load16(data + 10);
        uint32_t chan = Load32(data + 12);
        // The count covers the 8 header bytes and the payload: 100 payload bytes make a 116-byte
        // message with count 108. As the count has 16 bits, this equality also holds the payload
        // to 65535 - 8, so the framed branch needs no separate size check.
        if (count != length - 8) {
            snprintf(text, sizeof text, "framed header count %u does not match the %zu bytes after the seq", count,
                     length - 8);
            *problem = text;
            return false;
        }
        // The comparison is with the channel's latest info, so a message that names an earlier
        // address is refused once a new info has been learned.
        if (procId != info.processor || chan != info.address) {
            snprintf(text, sizeof text, "framed header names ProcID %u channel 0x%08x, the info ProcID %u channel 0x%08x",
                     procId, chan, info.processor, info.address);
            *problem = text;
            return false;
        }
        if (m.seq == 0) {
            *problem = "framed seq 0 (numbers start at 1)";
            return false;
        }
        if (seqProperty != nullptr && propertySeq != m.seq) {
            snprintf(text, sizeof text, "framed seq %" PRIu64 " differs from the seq property %" PRIu64, m.seq,
                     propertySeq);
            *problem = text;
            return false;
        }
        // The payload is not copied: it points into data and must be used before the caller's
        // buffer goes away.
        m.payload = data + 16;
        m.length = length - 16;
    } else {
        if (seqProperty == nullptr) {
            *problem = "raw message without a seq property";
            return false;
        }
        // A raw message has no count of its own to bound it, and the record header stores payload
        // plus 8 in 16 bits. 65527 bytes give 65535; one more would wrap to 0.
        if (length > kMaxRecordPayload) {
            snprintf(text, sizeof text, "raw message of %zu bytes (a record holds at most %zu)", length,
                     kMaxRecordPayload);
            *problem = text;
            return false;
        }
        m.seq = propertySeq;
        m.payload = data;
        m.length = length;
    }
    *out = m;
    return true;
}

// ---- the lab -----------------------------------------------------------------------

LearnResult LabLearnInfo(Lab &lab, const TopicParts &topic, const ChannelInfo &info, bool retained,
                         std::string *problem) {
    if (!InfoMatchesTopic(info, topic)) {
        *problem = "info of " + topic.key + " names another channel (board " + info.board + ", processor " +
                   std::to_string(info.processor) + ", channel " + info.channel + ")";
        return LearnResult::kRefused;
    }
    // Known channels are handled before the limits below, so they go on taking new infos even when
    // the lab is full.
    auto found = lab.channelOf.find(topic.key);
    if (found != lab.channelOf.end()) {
        LabChannel &ch = lab.channels[found->second];
        // Sequence numbers belong to a session, so a new one starts again from nothing. An info
        // repeated within the same session leaves lastSeq alone, which keeps redelivered messages
        // recognisable as duplicates.
        if (ch.info.session != info.session) {
            ch.lastSeq = 0;
            ch.fromOne = !retained;
        }
        if (ch.info.address != info.address || ch.info.up != info.up || ch.info.channel != info.channel)
            lab.changed = true;
        // Taken before ch.info is overwritten below; afterwards the old address would be gone.
        std::pair<uint32_t, bool> before{ch.info.address, ch.info.up};
        if (ch.info.address != info.address && ch.recordedUnderInfo > 0 &&
            std::find(ch.earlier.begin(), ch.earlier.end(), before) == ch.earlier.end()) {
            ch.earlier.push_back(before);
        }
        // Reset only after the test above has used it. An info that keeps the address keeps the
        // count, since the records already in the file still carry that address.
        if (ch.info.address != info.address) ch.recordedUnderInfo = 0;
        ch.info = info;
        return LearnResult::kLearned;
    }
    if (lab.channels.size() >= kMaxLabChannels) {
        *problem = "more than " + std::to_string(kMaxLabChannels) + " channels: " + topic.key + " is not followed";
        return LearnResult::kRefused;
    }
    std::pair<std::string, uint32_t> pair{info.board, info.processor};
    auto proc = lab.procIdOf.find(pair);
    uint16_t procId = 0;
    if (proc != lab.procIdOf.end()) {
        procId = proc->second;
    } else {
        if (lab.procs.size() >= kMaxLabProcIds) {
            *problem = "more than " + std::to_string(kMaxLabProcIds) + " processors: board " + info.board +
                       " processor " + std::to_string(info.processor) + " and any further ones get no ProcID and are not recorded";
            // The bound stops this set from growing without limit. Channels beyond it are not
            // remembered here, so LabFindChannel's null is all a caller learns about them.
            if (lab.unrecorded.size() < kMaxLabChannels) lab.unrecorded.insert(topic.key);
            return LearnResult::kNoProcId;
        }
        // ProcIDs start at 1 and follow the order of procs. The check above leaves at most 65534
        // entries here, so the largest result is 65535 and the cast loses nothing.
        procId = static_cast<uint16_t>(lab.procs.size() + 1);
        lab.procIdOf[pair] = procId;
        lab.procs.push_back(LabProcessor{info.board, info.processor, {}});
    }
    LabChannel ch;
    ch.key = topic.key;
    ch.info = info;
    ch.procId = procId;
    ch.fromOne = !retained;
    // Both indexes are taken before the push_back, when size() is the position the new channel
    // will get.
    lab.channelOf[topic.key] = lab.channels.size();
    lab.procs[procId - 1].channels.push_back(lab.channels.size());
    lab.channels.push_back(ch);
    lab.changed = true;
    return LearnResult::kLearned;
}

LabChannel *LabFindChannel(Lab &lab, const std::string &key) {
    auto found = lab.channelOf.find(key);
    // The pointer goes into a vector, so a later LabLearnInfo that adds a channel may invalidate
    // it. Look it up again for each message and don't keep it.
    return found == lab.channelOf.end() ? nullptr : &lab.channels[found->second];
}

bool LabAcceptSeq(Lab &lab, LabChannel &ch, uint64_t seq) {
    // Also guards the addition below: if lastSeq is 2^64-1, no seq is above it and lastSeq + 1 is
    // never reached.
    if (seq <= ch.lastSeq) {
        ++lab.duplicates;
        return false;
    }
    uint64_t expected = ch.lastSeq + 1;
    bool counts = ch.lastSeq > 0 || ch.fromOne;  // a retained session starts wherever we joined it
    // With lastSeq 5 and seq 9, expected is 6, so three messages (6 to 8) are missing in one gap.
    // If the info came live and the first seq is 3, expected is 1 and two are missing; if it was
    // retained, the same 3 is taken without a gap.
    if (counts && seq > expected) {
        lab.missing += seq - expected;
        // The post-increment lets only the first gap write firstGap, while every gap is counted.
        if (lab.gaps++ == 0) {
            char text[96];
            snprintf(text, sizeof text, "seq %" PRIu64 " to %" PRIu64 " of ", expected, seq - 1);
            lab.firstGap = text + ch.key;
        }
    }
    // The state moves on before anything is stored, so a caller that gets true has to append the
    // message: a second try with the same seq would be dropped as a duplicate.
    ch.lastSeq = seq;
    ++ch.recorded;
    ++ch.recordedUnderInfo;
    return true;
}

std::string EscapeField(const std::string &text) {
    // A lone "%" can't be mistaken for text, because a real percent sign is written as "%25".
    if (text.empty()) return "%";
    std::string out;
    // Iterating as unsigned char keeps UTF-8 bytes above 0x20 in the comparison and gives %02X
    // exactly two digits, which hex has room for along with the percent sign and the NUL.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '=') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string SideTableText(const Lab &lab) {
    std::string out = "KOBUBOARDS 1\n";
    char text[48];
    for (size_t i = 0; i < lab.procs.size(); ++i) {
        const LabProcessor &p = lab.procs[i];
        // Appended piece by piece: g++ 12 at -O3 warns falsely about " " + string.
        out += std::to_string(i + 1);
        out += ' ';
        out += EscapeField(p.board);
        out += ' ';
        out += std::to_string(p.processor);
        for (size_t index : p.channels) {
            const LabChannel &ch = lab.channels[index];
            std::vector<std::pair<uint32_t, bool>> addresses = ch.earlier;
            std::pair<uint32_t, bool> latest{ch.info.address, ch.info.up};
            // A channel that returned to an earlier address is already in the list and isn't named
            // twice. Otherwise the latest pair comes last: "log" moved from 0x10 to 0x20 gives
            // "log=0x00000010:up log=0x00000020:up".
            if (std::find(addresses.begin(), addresses.end(), latest) == addresses.end()) addresses.push_back(latest);
            for (const auto &[address, up] : addresses) {
                snprintf(text, sizeof text, "=0x%08x:%s", address, up ? "up" : "down");
                out += ' ';
                // Earlier addresses are listed under the latest name too. A channel without a name
                // appears as "%", as in "%=0x00000010:up".
                out += EscapeField(ch.info.channel);
                out += text;
            }
        }
        out += "\n";
    }
    return out;
}

}  // namespace kobulog
