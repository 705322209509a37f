// record_index.h - the companion index PATH.idx: the host's time of arrival of each recorded message.
//
// The record file's format stays as it is; beside it the attach tool keeps
// PATH.idx (docs/formats.md): a 16-byte header, magic "KOBUIDX1", u32
// version 1, u32 0, then per message of the record file, in file order, a
// 16-byte entry: u64 byte offset of the message's header in the record file
// and u64 CLOCK_REALTIME nanoseconds of its arrival at the host, all
// little-endian. The index follows the record file from the outside: after
// each poll it reads what the library appended and stamps the new messages
// with the time of that poll.
#ifndef KOBU_TOOLS_ATTACH_RECORD_INDEX_H
#define KOBU_TOOLS_ATTACH_RECORD_INDEX_H

#include <cstdint>
#include <string>
#include <vector>

struct RecordIndex {
    std::string recordPath, indexPath;
    int recordFd = -1;          // our own reading handle on the record file
    int indexFd = -1;           // -1: no index kept (the record file is still followed)
    uint64_t readPos = 0;       // bytes of the record file read so far
    uint64_t nextOffset = 0;    // offset of the next message header (0: version word not read yet)
    std::vector<uint8_t> pending;   // bytes read and not yet parsed (at most one message and a chunk)
    std::vector<uint8_t> entries;   // entries not yet written
    uint64_t messages = 0;      // messages indexed
    uint64_t bytes = 0;         // their bytes, headers included
    bool broken = false;        // the record file made no sense: following stopped
    std::string error;          // why, one line
};

// Makes PATH.idx anew (header only) when withIndex, else keeps none; the
// record file itself is opened once it exists. False with ix->error set when
// the index cannot be created; ix then keeps no index.
bool RecordIndexOpen(RecordIndex *ix, const std::string &recordPath, bool withIndex);

// Reads what was appended to the record file since the last call and adds
// one entry per whole new message, stamped timeNs. Returns the number of new
// messages, or -1 once the record file makes no sense or the index cannot be
// written (ix->error says why; the index written so far stays valid).
int64_t RecordIndexCatchUp(RecordIndex *ix, uint64_t timeNs);

// Writes what is pending and closes both files. Safe to call twice.
void RecordIndexClose(RecordIndex *ix);

#endif
