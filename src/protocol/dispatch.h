// Buffer processing and message dispatch: the MessageHeader framing, the walk
// of KOBU_Process_Buffer, StoreMessage into the data place, and
// ProcessReadRequest queueing or serving a target's read request.
#ifndef KOBU_PROTOCOL_DISPATCH_H
#define KOBU_PROTOCOL_DISPATCH_H

#include <cstdint>

#include "channels/host_store.h"
#include "control/config.h"
#include "control/errors.h"
#include "foundation/block_cache.h"
#include "foundation/fifo.h"
#include "processors/enabling.h"
#include "recording/record_file.h"

namespace kobu {

constexpr uint32_t kMessageHeaderSize = 8;
constexpr uint32_t kReadRequestChannel = 1;

// The 8 little-endian bytes that frame every normalised message; read and
// written with LoadU16/LoadU32/StoreU16/StoreU32 at these offsets.
constexpr uint32_t kHeaderCountOffset = 0;    // u16: bytes of the message, header included
constexpr uint32_t kHeaderProcIdOffset = 2;   // u16: sending processor
constexpr uint32_t kHeaderChanAddrOffset = 4; // u32: channel address; 1 = read request

struct PendingReadRequest {
    FifoLink link;     // place in the OutputChannel's requests
    uint32_t Chan;     // channel address
    uint32_t TBuffer;  // target buffer address
    uint32_t bsize;    // requested bytes
    uint32_t notify;   // notification value
};

// The request whose link this is (the link is its first field).
inline PendingReadRequest *RequestOf(FifoLink *link) { return reinterpret_cast<PendingReadRequest *>(link); }

// Pending requests are made and freed on every transfer: their blocks are reused.
inline void FreePendingReadRequest(PendingReadRequest *request) {
    GiveBlock(kRequestBlocks, request, sizeof(PendingReadRequest));
}

// Appends a whole message to the data place of the buffering mode. Returns
// the bytes stored, 0 while no processor is enabled, or what the store or
// file gave (code 17 reported on top when that is not len). Inline, so that
// in file mode the intake reaches the write with no frame of its own in
// between (see WriteRecordFile).
inline int32_t StoreMessage(const uint8_t *msg, uint32_t len) {
    if (EnabledCount == 0) return 0;
    int32_t result = MemoryMode() ? StoreAppend(msg, len) : WriteRecordFile(msg, len);
    if (result < 0 || static_cast<uint32_t>(result) != len) ReportError(kCategoryDataFlow, HostBuffersFull);
    return result;
}
void ProcessReadRequest(uint8_t *msg);

}  // namespace kobu

#endif
