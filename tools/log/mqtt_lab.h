// kobu-log's view of a lab's MQTT topics: URLs and credentials, topic names, channel info, up messages, and the bookkeeping of channels, ProcIDs and sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kobulog {

// ---- URL and credentials ----------------------------------------------------------

struct MqttUrl {
    bool tls = false;    // mqtts://
    std::string host;    // numeric or a name
    int port = 1883;     // 1883 plain, 8883 TLS unless given
    std::string prefix;  // topic prefix, one or more levels
};

// Parses mqtt://HOST[:PORT]/PREFIX or mqtts://...; a bracketed IPv6 host
// ([::1]:1883) is taken. False with *problem set for anything else: another
// scheme, no host, a port outside 1..65535, an empty prefix or one holding
// '+', '#', an empty level or a NUL. url is left unchanged on failure.
bool ParseMqttUrl(const std::string &text, MqttUrl *url, std::string *problem);

struct MqttCredentials {
    bool given = false;  // a user name is to be sent
    std::string user;
    std::string password;
};

// The credentials: from authFile when it is not null (its first line
// "user:password"; refused when others may read it, mode & 077, or when it
// holds no colon), else from KOBU_MQTT_USER and KOBU_MQTT_PASSWORD. False
// with *problem naming the file; creds is left unchanged on failure.
bool LoadMqttCredentials(const char *authFile, MqttCredentials *creds, std::string *problem);

// ---- topics -----------------------------------------------------------------------

// A topic level as publishers write it: '/', '+', '#' and control
// characters (NUL included) become '_', and in a level that is not UTF-8 the
// broker takes, every byte from 0x80 too; an empty level becomes "_".
std::string SanitiseLevel(const std::string &level);

enum class TopicKind { kOther, kStatus, kData, kInfo, kToTarget };

struct TopicParts {
    TopicKind kind = TopicKind::kOther;
    std::string board;    // the level after the prefix
    std::string proc;     // data, info, to-target: the processor level
    std::string channel;  // data, info, to-target: the channel level
    std::string key;      // data, info, to-target: "BOARD/PROC/CHANNEL", the channel's identity
};

// Sorts a topic under prefix: PREFIX/BOARD/status, PREFIX/BOARD/PROC/CHANNEL,
// .../info and .../to-target. Anything else (other prefixes, other depths)
// is kOther.
TopicParts ClassifyTopic(const std::string &prefix, const std::string &topic);

// ---- channel info ------------------------------------------------------------------

struct ChannelInfo {
    std::string board;    // as the publisher named it (before sanitising)
    uint32_t processor = 0;  // ProcID on the publisher's host
    std::string channel;  // name, or empty when the channel has none
    uint32_t address = 0; // channel address
    bool up = true;       // direction: up (target to host) or down
    bool framed = false;  // format of the up messages
    std::string session;  // 16 lowercase hex digits, per publisher instance
};

// The longest info payload taken.
constexpr size_t kMaxInfoBytes = 4096;

// Parses an info payload: one flat JSON object with the string members
// board, channel, address ("0x" and 8 hex digits), direction ("up" or
// "down"), format ("framed" or "raw"; a down channel must be raw), session
// (16 lowercase hex digits) and the number member processor (0..65535).
// Members of other names are passed over; nesting, duplicates, bad escapes
// or text after the object are refused. False with *problem set; info is
// left unchanged on failure.
bool ParseChannelInfo(const uint8_t *data, size_t length, ChannelInfo *info, std::string *problem);

// True when info names the channel of the topic: the sanitised board,
// processor and channel name (or, without a name, the address as 0x%08x)
// are the topic's levels.
bool InfoMatchesTopic(const ChannelInfo &info, const TopicParts &topic);

// ---- up messages -------------------------------------------------------------------

// The longest payload a record-file message holds (its count is 16 bits).
constexpr size_t kMaxRecordPayload = 65535 - 8;

struct UpMessage {
    uint64_t seq = 0;                 // the publisher's sequence number, from 1
    const uint8_t *payload = nullptr; // points into the MQTT payload
    size_t length = 0;                // payload bytes
};

// Parses a decimal sequence number: digits only, 1 .. 2^64-1. False otherwise.
bool ParseSeq(const char *text, uint64_t *seq);

// Takes one up message of a channel described by info. Framed: 8 bytes
// sequence number, the 8-byte header (count = 8 + payload bytes, the info's
// processor and address), the payload. Raw: the payload, with the sequence
// number in seqProperty (the "seq" user property). A framed message's seq
// property, when present, must equal its prefix. False with *problem set
// for a message that breaks any of this or whose payload exceeds
// kMaxRecordPayload; out is left unchanged on failure.
bool DecodeUpMessage(const ChannelInfo &info, const uint8_t *data, size_t length, const char *seqProperty,
                     UpMessage *out, std::string *problem);

// ---- the lab: channels, ProcIDs and sequence numbers ---------------------------------

// The most ProcIDs one record file gives out, and channels followed at once.
constexpr uint32_t kMaxLabProcIds = 65535;
constexpr size_t kMaxLabChannels = 1u << 20;

struct LabChannel {
    std::string key;          // "BOARD/PROC/CHANNEL" of its topics
    ChannelInfo info;         // the latest info
    uint16_t procId = 0;      // its (board, processor)'s ProcID in the record file
    uint64_t lastSeq = 0;     // highest seq recorded in the current session (0: none yet)
    bool fromOne = false;     // the session's info came live: its first message is seq 1
    uint64_t recorded = 0;    // messages recorded, every session
    // Addresses and directions the channel had before its latest info, while
    // messages were recorded under them: the side table names them too, so
    // that every record in the file can be matched to its channel.
    std::vector<std::pair<uint32_t, bool>> earlier;
    uint64_t recordedUnderInfo = 0;  // messages recorded since the latest info's address
};

struct LabProcessor {
    std::string board;               // as the info named it
    uint32_t processor = 0;          // the publisher's ProcID
    std::vector<size_t> channels;    // indexes into Lab::channels, in order of learning
};

struct Lab {
    std::unordered_map<std::string, size_t> channelOf;          // key -> index in channels
    std::vector<LabChannel> channels;
    std::map<std::pair<std::string, uint32_t>, uint16_t> procIdOf;  // (board, processor) -> ProcID
    std::vector<LabProcessor> procs;                             // procs[ProcID - 1]
    uint64_t duplicates = 0;    // messages dropped as already seen
    uint64_t missing = 0;       // messages missing in gaps
    uint64_t gaps = 0;          // gaps
    std::string firstGap;       // where the first gap was, for the report
    bool changed = false;       // processors or channels changed since the side table was written
    std::unordered_set<std::string> unrecorded;  // keys of channels whose processor got no ProcID
};

enum class LearnResult { kLearned, kRefused, kNoProcId };

// Takes a channel's info (retained: it was stored before this subscriber
// came, so its session's messages may have started before). A new
// (board, processor) gets the next ProcID; a new session starts its seq
// again. kRefused, with *problem set and lab unchanged, when the info does
// not match the topic or more than kMaxLabChannels channels would be
// needed; kNoProcId, likewise, when its (board, processor) would be the
// 65536th: the channel's key is then kept in lab.unrecorded (within the
// same bound), so that its messages can be refused without a line each.
LearnResult LabLearnInfo(Lab &lab, const TopicParts &topic, const ChannelInfo &info, bool retained,
                         std::string *problem);

// The channel of a topic key, or null when no info named it.
LabChannel *LabFindChannel(Lab &lab, const std::string &key);

// Judges seq on ch: false (a duplicate, counted) when it is not above the
// last recorded; else true, with a gap before it counted in lab and
// ch.lastSeq moved to seq. The first message of a session whose info came
// retained starts the count wherever it is.
bool LabAcceptSeq(Lab &lab, LabChannel &ch, uint64_t seq);

// The side table: "KOBUBOARDS 1", then per ProcID one line
// "PROCID BOARD PROCESSOR NAME=0xADDRESS:DIRECTION ..." with the text
// fields escaped as EscapeField does.
std::string SideTableText(const Lab &lab);

// A text field with no space in it: bytes up to 0x20, 0x7f, '%' and '=' as
// %XX (uppercase hex); other bytes (UTF-8 included) as they are. The empty
// text is "%".
std::string EscapeField(const std::string &text);

}  // namespace kobulog
