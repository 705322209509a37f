// kobu-log's record-file reader and arrival-index lookup.
#include "log/record.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace kobulog {

uint16_t Load16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

uint32_t Load32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

uint64_t Load64(const uint8_t *b) { return Load32(b) | (static_cast<uint64_t>(Load32(b + 4)) << 32); }

bool OpenReader(Reader &r, const char *path) {
    r = Reader{};
    r.file = fopen(path, "rb");
    if (!r.file) {
        r.problem = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    uint8_t word[4];
    size_t got = fread(word, 1, 4, r.file);
    if (got != 4) {
        r.problem = std::string(path) + ": " +
                    (got == 0 ? "empty file: no version word at offset 0" : "file ends inside the version word at offset 0");
        CloseReader(r);
        return false;
    }
    r.version = Load32(word);
    r.offset = 4;
    return true;
}

std::string VersionProblem(const Reader &r) {
    if (r.version == kRecordVersion) return "";
    char text[96];
    snprintf(text, sizeof text, "version word is %" PRIu32 " at offset 0, expected 2", r.version);
    return text;
}

ReadStatus NextMessage(Reader &r, Message &m) {
    uint8_t header[kHeaderSize];
    size_t got = fread(header, 1, kHeaderSize, r.file);
    if (got == 0) return ReadStatus::kEnd;
    char text[160];
    if (got < kHeaderSize) {
        snprintf(text, sizeof text, "unfinished message at offset %" PRIu64 ": %zu of 8 header bytes", r.offset, got);
        r.problem = text;
        return ReadStatus::kTruncated;
    }
    m.index = r.index;
    m.offset = r.offset;
    m.count = Load16(header);
    m.procId = Load16(header + 2);
    m.chan = Load32(header + 4);
    if (m.count < kHeaderSize) {
        snprintf(text, sizeof text, "corrupt message at offset %" PRIu64 ": count %u is below the 8 header bytes",
                 r.offset, m.count);
        r.problem = text;
        return ReadStatus::kCorrupt;
    }
    m.payload.resize(m.count - kHeaderSize);
    got = m.payload.empty() ? 0 : fread(m.payload.data(), 1, m.payload.size(), r.file);
    if (got < m.payload.size()) {
        snprintf(text, sizeof text, "unfinished message at offset %" PRIu64 ": %zu of %zu payload bytes", r.offset,
                 got, m.payload.size());
        r.problem = text;
        return ReadStatus::kTruncated;
    }
    r.offset += m.count;
    ++r.index;
    return ReadStatus::kMessage;
}

void CloseReader(Reader &r) {
    if (r.file) fclose(r.file);
    r.file = nullptr;
}

IndexStatus OpenArrivalIndex(ArrivalIndex &x, const char *path) {
    x = ArrivalIndex{};
    FILE *f = fopen(path, "rb");
    if (!f) return IndexStatus::kMissing;
    uint8_t header[16];
    if (fread(header, 1, sizeof header, f) != sizeof header || memcmp(header, "KOBUIDX1", 8) != 0 ||
        Load32(header + 8) != 1 || Load32(header + 12) != 0) {
        fclose(f);
        return IndexStatus::kBadHeader;
    }
    x.file = f;
    return IndexStatus::kOpen;
}

namespace {

// Reads the next whole entry; false at the end (a partial entry, as a
// recorder may be writing one, counts as the end).
bool ReadEntry(ArrivalIndex &x) {
    uint8_t entry[16];
    if (x.file == nullptr || fread(entry, 1, sizeof entry, x.file) != sizeof entry) return false;
    x.entryOffset = Load64(entry);
    x.entryTime = Load64(entry + 8);
    x.haveEntry = true;
    return true;
}

}  // namespace

bool ArrivalTime(ArrivalIndex &x, uint64_t offset, uint64_t *nanoseconds) {
    while (x.haveEntry || ReadEntry(x)) {
        if (x.entryOffset > offset) return false;  // kept for a later message
        x.haveEntry = false;
        if (x.entryOffset == offset) {
            *nanoseconds = x.entryTime;
            return true;
        }
    }
    return false;
}

void CloseArrivalIndex(ArrivalIndex &x) {
    if (x.file) fclose(x.file);
    x = ArrivalIndex{};
}

}  // namespace kobulog
