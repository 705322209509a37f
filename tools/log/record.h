// kobu-log's record-file reader: streams a record file one message at a time, and the arrival index beside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kobulog {

constexpr uint32_t kRecordVersion = 2;
constexpr uint32_t kHeaderSize = 8;

uint16_t Load16(const uint8_t *b);
uint32_t Load32(const uint8_t *b);
uint64_t Load64(const uint8_t *b);

struct Message {
    uint64_t index;                // 0-based position in the file
    uint64_t offset;               // file offset of its header
    uint16_t count;                // bytes including the header
    uint16_t procId;               // sending processor
    uint32_t chan;                 // channel address
    std::vector<uint8_t> payload;  // count - 8 bytes
};

enum class ReadStatus { kMessage, kEnd, kTruncated, kCorrupt };

struct Reader {
    FILE *file = nullptr;  // the record file
    uint64_t offset = 0;   // offset of the next unread byte
    uint64_t index = 0;    // index of the next message
    uint32_t version = 0;  // the version word
    std::string problem;   // what went wrong, with its offset
};

// Opens path and reads its version word. Fails (false, r.problem says why, no
// file left open) when the file cannot be opened or ends inside the word; the
// word's value is not judged here (see VersionProblem).
bool OpenReader(Reader &r, const char *path);

// "" for version word 2, else the line that names it and its offset.
std::string VersionProblem(const Reader &r);

// Reads the next message into m. kEnd at a clean end; kTruncated or kCorrupt
// with r.problem naming the offset, and r.offset/r.index left at that message.
ReadStatus NextMessage(Reader &r, Message &m);

void CloseReader(Reader &r);

// The arrival index PATH.idx that a live recorder keeps beside a record file:
// a 16-byte header ("KOBUIDX1", u32 version 1, u32 0), then per message a u64
// offset of its header in the record file and a u64 CLOCK_REALTIME arrival
// time in nanoseconds, little-endian, in file order.
struct ArrivalIndex {
    FILE *file = nullptr;     // null: no usable index
    bool haveEntry = false;   // entry holds the next unmatched entry
    uint64_t entryOffset = 0; // its record-file offset
    uint64_t entryTime = 0;   // its arrival time
};

enum class IndexStatus { kOpen, kMissing, kBadHeader };

// Opens the index at path. kMissing when there is none (or it cannot be
// read), kBadHeader when its header is not the one above; in both cases
// nothing stays open and every lookup finds nothing.
IndexStatus OpenArrivalIndex(ArrivalIndex &x, const char *path);

// The arrival time of the message whose header is at offset, for offsets
// asked in increasing order: entries before offset are passed over. False
// when no entry has that offset; the index stays where it was for the next.
bool ArrivalTime(ArrivalIndex &x, uint64_t offset, uint64_t *nanoseconds);

void CloseArrivalIndex(ArrivalIndex &x);

}  // namespace kobulog
