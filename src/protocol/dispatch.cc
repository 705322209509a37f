// Buffer processing and message dispatch: walks a buffer of MessageHeader-
// framed messages, stores data messages in the data place (host buffer store
// or record file) and serves or queues read requests on their OutputChannel.
#include "protocol/dispatch.h"

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/config.h"
#include "control/errors.h"
#include "control/trace.h"
#include "foundation/list.h"
#include "foundation/ring_buffer.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"
#include "protocol/delivery.h"
#include "protocol/intake.h"
#include "recording/record_file.h"

namespace kobu {

namespace {

// Below this buffer size a malformed buffer is reported; above it the call
// fails silently.
constexpr uint32_t kSilentFailureSize = 100000;

uint32_t RoundUp4(uint32_t n) { return (n + 3u) & ~3u; }

// The failure of a malformed buffer: code 7 unless the buffer is large.
bool FailBuffer(uint32_t bytecount) {
    if (bytecount < kSilentFailureSize) ReportError(kCategoryGeneral, DataStreamError);
    return false;
}

// Swaps each WordSize unit of the body (count - 8 bytes rounded up to 4, all
// inside the caller's buffer) when the processor's data travels in the other
// byte order. False (code 0) when the unit size is neither 2 nor 4.
bool SwapBody(uint8_t *msg, uint32_t count, const ProcInstance *inst) {
    if (inst->Endian == inst->DataEndian || count <= kMessageHeaderSize) return true;
    uint32_t unit = inst->WordSize;
    if (unit != 2 && unit != 4) {
        ReportError(kCategoryDataFlow, InternalError);
        return false;
    }
    uint32_t length = RoundUp4(count - kMessageHeaderSize);
    for (uint32_t offset = 0; offset < length; offset += unit) {
        SwapBytes(msg + kMessageHeaderSize + offset, static_cast<int32_t>(unit));
    }
    return true;
}

// The fields of a read request body in host form; bsize in bytes.
struct ReadRequestFields {
    uint32_t Chan;     // channel address
    uint32_t TBuffer;  // target buffer address
    uint32_t bsize;    // requested bytes
    uint32_t notify;   // notification value
};

// The body of a read request whose four fields are 32-bit words one after the
// other (channel, target buffer, size, notify): the layout of every family but
// Kelvo, as registration sets the widths.
constexpr uint32_t kFourWordRequestBody = 16;
inline bool HasFourWordRequests(const ProcInstance *inst) {
    return inst->ReadReqSize == kFourWordRequestBody && inst->AddrWidth == 4 && inst->SizeWidth == 4 &&
           inst->NotifyWidth == 4;
}

// Reads the body of the read request msg with the widths of inst. False
// (nothing reported) when the fields do not fit inside a ReadReqSize body.
// The general form, for any widths; four-word bodies are read in place by
// TakeReadRequest, with the same result.
bool ReadRequestBody(const uint8_t *msg, const ProcInstance *inst, uint32_t ProcID, ReadRequestFields *out) {
    uint32_t addrWidth = inst->AddrWidth;
    uint32_t sizeWidth = inst->SizeWidth;
    uint32_t notifyWidth = inst->NotifyWidth;
    uint32_t sizeOffset = 2 * addrWidth;
    uint32_t padding = notifyWidth ? (sizeWidth + 2 * addrWidth) % notifyWidth : 0;
    uint32_t notifyOffset = sizeOffset + sizeWidth + padding;
    if (addrWidth > 4 || sizeWidth > 4 || notifyWidth > 4 || notifyOffset + notifyWidth > inst->ReadReqSize) {
        return false;
    }
    const uint8_t *body = msg + kMessageHeaderSize;
    *out = ReadRequestFields{0, 0, 0, 0};
    ExtractField(body, static_cast<int32_t>(addrWidth), &out->Chan, 4, ProcID);
    ExtractField(body + addrWidth, static_cast<int32_t>(addrWidth), &out->TBuffer, 4, ProcID);
    ExtractField(body + sizeOffset, static_cast<int32_t>(sizeWidth), &out->bsize, 4, ProcID);
    ExtractField(body + notifyOffset, static_cast<int32_t>(notifyWidth), &out->notify, 4, ProcID);
    return true;
}

// Turns a size in address units into bytes. False when the byte count, or
// that count raised to a multiple of WordSize (the host buffer), does not
// fit in 32 bits.
inline bool RequestBytes(uint32_t units, const ProcInstance *inst, uint32_t *bytes) {
    uint64_t n = static_cast<uint64_t>(units) * inst->AddrUnit;
    if (n > UINT32_MAX || HostBufferBytes(static_cast<uint32_t>(n), inst) > UINT32_MAX) return false;
    *bytes = static_cast<uint32_t>(n);
    return true;
}

OutputChannel *RequestChannel(uint32_t Chan, uint32_t ProcID) {
    OutputChannel *channel = FindOutputChannel(Chan, ProcID);
    if (!channel) channel = CreateOutputChannel(Chan, "Unknown", ProcID);
    return channel;
}

// Queues the request behind those already waiting; dropped when memory is short.
inline void QueueReadRequest(OutputChannel *channel, const ReadRequestFields &fields) {
    PendingReadRequest *request =
        static_cast<PendingReadRequest *>(TakeBlock(kRequestBlocks, sizeof(PendingReadRequest)));
    if (!request) return;
    request->Chan = fields.Chan;
    request->TBuffer = fields.TBuffer;
    request->bsize = fields.bsize;
    request->notify = fields.notify;
    FifoAppend(&channel->requests, &request->link);
    channel->requestedBytes += fields.bsize;
}

// Sends bsize bytes of the channel's ring to the target at once; dropped
// when no host buffer can be had. Out of line: it runs a driver.
[[gnu::noinline]] void ServeReadRequest(OutputChannel *channel, const ReadRequestFields &fields, uint32_t ProcID) {
    uint8_t *hostBuffer = AllocateHostBuffer(fields.bsize, ProcID);
    if (!hostBuffer) return;
    RingRead(channel->ring, hostBuffer, fields.bsize);
    channel->sendCount += 1;
    SendData(hostBuffer, fields.bsize, fields.TBuffer, fields.notify, fields.Chan, 0, ProcID);
}

// ProcessReadRequest for a message whose header counts count bytes, from the
// live processor ProcID with instance inst: the same results and reports. A
// four-word body is read in place in the target's byte order; any other goes
// through the general field extraction, which gives the same fields. Inline:
// KOBU_Process_Buffer takes every read request through here without a call.
[[gnu::always_inline]] inline void TakeReadRequest(const uint8_t *msg, uint32_t count, const ProcInstance *inst,
                                                   uint32_t ProcID) {
    ReadRequestFields fields;
    bool valid;
    if (count == kMessageHeaderSize + kFourWordRequestBody && HasFourWordRequests(inst)) {
        const uint8_t *body = msg + kMessageHeaderSize;
        uint32_t endian = inst->Endian;
        fields.Chan = LoadTargetU32(body, endian);
        fields.TBuffer = LoadTargetU32(body + 4, endian);
        fields.notify = LoadTargetU32(body + 12, endian);
        valid = RequestBytes(LoadTargetU32(body + 8, endian), inst, &fields.bsize);
    } else {
        valid = count >= kMessageHeaderSize && count - kMessageHeaderSize == inst->ReadReqSize &&
                ReadRequestBody(msg, inst, ProcID, &fields) && RequestBytes(fields.bsize, inst, &fields.bsize);
    }
    if (!valid) {
        ReportError(kCategoryDataFlow, InvalidReadRequest);
        return;
    }
    Trace(KOBU_TRACE_READREQUEST, TraceNumber(fields.Chan), TraceNumber(fields.TBuffer), TraceNumber(fields.bsize),
          TraceNumber(fields.notify));

    OutputChannel *channel = RequestChannel(fields.Chan, ProcID);
    if (!channel || !channel->ring) return;
    ReserveRoom(channel, fields.bsize);  // room for bsize bytes, taken as the host writes them
    if (FifoCount(&channel->requests) != 0 || fields.bsize > RingCount(channel->ring)) {
        QueueReadRequest(channel, fields);
    } else {
        ServeReadRequest(channel, fields, ProcID);
    }
}

}  // namespace

// Serves the read request msg (ChanAddr 1) from its OutputChannel's ring, or
// queues it when a request is already waiting or the bytes are not there yet.
// A request from a processor that is not live is ignored; a body of the wrong
// size, or a byte count beyond 32 bits, is ignored with code 12. Memory
// shortage drops the request silently.
void ProcessReadRequest(uint8_t *msg) {
    uint32_t ProcID = LoadU16(msg + kHeaderProcIdOffset);
    const ProcInstance *inst = LiveInstance(ProcID);
    if (inst == nullptr) return;
    TakeReadRequest(msg, LoadU16(msg + kHeaderCountOffset), inst, ProcID);
}

}  // namespace kobu

using namespace kobu;

// Processes every message of the buffer in order. True when the whole buffer
// was processed (also for a null buffer, code 7). A malformed buffer (length
// not a multiple of 4, a sender that is not live, a count below 8 or running
// past the buffer) fails with code 7 below 100000 bytes and silently above;
// a failed store or an unusable unit size fails with code 0. Messages already
// processed stay processed; nothing beyond the buffer is ever read.
extern "C" KOBU_API bool KOBU_Process_Buffer(void *pBuf, uint32_t bytecount) {
    Trace(KOBU_TRACE_PROCESSBUF, TracePointer(pBuf), TraceNumber(bytecount));
    if (!pBuf) {
        ReportError(kCategoryGeneral, DataStreamError);
        return true;
    }
    if (bytecount % 4 != 0) return FailBuffer(bytecount);
    uint8_t *base = static_cast<uint8_t *>(pBuf);
    uint32_t position = 0;
    while (position < bytecount) {
        uint8_t *msg = base + position;
        uint32_t remaining = bytecount - position;
        if (remaining < kMessageHeaderSize) return FailBuffer(bytecount);
        uint32_t ProcID = LoadU16(msg + kHeaderProcIdOffset);
        uint32_t count = LoadU16(msg + kHeaderCountOffset);
        uint32_t chan = LoadU32(msg + kHeaderChanAddrOffset);
        const ProcInstance *inst = LiveInstance(ProcID);
        if (inst == nullptr || count < kMessageHeaderSize || count > remaining) {
            return FailBuffer(bytecount);
        }
        position += RoundUp4(count);
        if (chan == 0) continue;
        if (count > mainBufferSize) {
            ReportError(kCategoryDataFlow, MessageTooLarge);
            continue;
        }
        if (!SwapBody(msg, count, inst)) return false;
        if (chan == kReadRequestChannel) {
            TakeReadRequest(msg, count, inst, ProcID);
        } else if (inst->Enabled != 0 && StoreMessage(msg, count) != static_cast<int32_t>(count)) {
            ReportError(kCategoryDataFlow, InternalError);
            return false;
        }
    }
    return true;
}
