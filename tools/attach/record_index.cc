// record_index.cc - the companion index PATH.idx, kept by following the record file.
#include "attach/record_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kRecordVersion = 2;
constexpr size_t kChunk = 65536;

void PutU64(std::vector<uint8_t> *out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out->push_back((uint8_t)(v >> (8 * i)));
}

// Writes all of n bytes; false on failure (errno set).
bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool Flush(RecordIndex *ix) {
    if (ix->indexFd < 0 || ix->entries.empty()) {
        ix->entries.clear();
        return true;
    }
    bool ok = WriteAll(ix->indexFd, ix->entries.data(), ix->entries.size());
    ix->entries.clear();
    if (!ok) {
        ix->error = ix->indexPath + ": " + std::strerror(errno);
        close(ix->indexFd);
        ix->indexFd = -1;
    }
    return ok;
}

}  // namespace

bool RecordIndexOpen(RecordIndex *ix, const std::string &recordPath, bool withIndex) {
    *ix = RecordIndex{};
    ix->recordPath = recordPath;
    ix->indexPath = recordPath + ".idx";
    if (!withIndex) return true;
    int fd = open(ix->indexPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ix->error = ix->indexPath + ": " + std::strerror(errno);
        return false;
    }
    static const uint8_t header[16] = {'K', 'O', 'B', 'U', 'I', 'D', 'X', '1', 1, 0, 0, 0, 0, 0, 0, 0};
    if (!WriteAll(fd, header, sizeof header)) {
        ix->error = ix->indexPath + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    ix->indexFd = fd;
    return true;
}

int64_t RecordIndexCatchUp(RecordIndex *ix, uint64_t timeNs) {
    if (ix->broken) return -1;
    if (ix->recordFd < 0) {
        ix->recordFd = open(ix->recordPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ix->recordFd < 0) return 0;  // the library creates it when the processor is enabled
    }
    struct stat st;
    if (fstat(ix->recordFd, &st) != 0) return 0;
    uint64_t size = (uint64_t)st.st_size;
    if (size < ix->readPos) {
        ix->broken = true;
        ix->error = ix->recordPath + ": the record file was cut short while it was recorded";
        Flush(ix);
        return -1;
    }
    int64_t added = 0;
    while (ix->readPos < size) {
        size_t want = (size_t)(size - ix->readPos < kChunk ? size - ix->readPos : kChunk);
        size_t had = ix->pending.size();
        ix->pending.resize(had + want);
        ssize_t got = pread(ix->recordFd, ix->pending.data() + had, want, (off_t)ix->readPos);
        if (got <= 0) {
            ix->pending.resize(had);
            break;
        }
        ix->pending.resize(had + (size_t)got);
        ix->readPos += (uint64_t)got;
        size_t at = 0;
        const uint8_t *p = ix->pending.data();
        size_t n = ix->pending.size();
        if (ix->nextOffset == 0) {
            if (n < 4) continue;
            uint32_t version = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
            if (version != kRecordVersion) {
                ix->broken = true;
                ix->error = ix->recordPath + ": not a record file of version 2";
                return -1;
            }
            at = 4;
            ix->nextOffset = 4;
        }
        while (n - at >= 8) {
            uint32_t count = (uint32_t)p[at] | (uint32_t)p[at + 1] << 8;
            if (count < 8) {
                ix->broken = true;
                ix->error = ix->recordPath + ": a message of fewer than 8 bytes at offset " +
                            std::to_string(ix->nextOffset) + "; the index stops there";
                Flush(ix);
                return -1;
            }
            if (n - at < count) break;
            PutU64(&ix->entries, ix->nextOffset);
            PutU64(&ix->entries, timeNs);
            ix->nextOffset += count;
            ix->bytes += count;
            ++ix->messages;
            ++added;
            at += count;
        }
        ix->pending.erase(ix->pending.begin(), ix->pending.begin() + (long)at);
    }
    if (!Flush(ix)) return -1;
    return added;
}

void RecordIndexClose(RecordIndex *ix) {
    Flush(ix);
    if (ix->indexFd >= 0) close(ix->indexFd);
    if (ix->recordFd >= 0) close(ix->recordFd);
    ix->indexFd = ix->recordFd = -1;
}
