// Writing and flushing: the host's bytes for the target go into an
// OutputChannel's ring and leave it only towards SendData, either as whole
// pending read requests served in arrival order, or as one partial transfer
// to the oldest request when the host flushes.
#include <cstdint>
#include <cstring>

#include "channels/channel_registry.h"
#include "channels/reading.h"
#include "control/config.h"
#include "control/trace.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/processor_table.h"
#include "protocol/delivery.h"
#include "protocol/dispatch.h"
#include "recording/record_file.h"

namespace kobu {
namespace {

PendingReadRequest *OldestRequest(OutputChannel *channel) {
    FifoLink *oldest = FifoFirst(&channel->requests);
    return oldest != nullptr ? RequestOf(oldest) : nullptr;
}

// Takes the oldest request off the queue (there is one) and out of requestedBytes.
inline PendingReadRequest *TakeOldestRequest(OutputChannel *channel) {
    PendingReadRequest *request = RequestOf(FifoPopHead(&channel->requests));
    channel->requestedBytes -= request->bsize;
    return request;
}

// Takes the oldest request off the queue, counts its transfer and frees it.
inline void RetireOldestRequest(OutputChannel *channel) {
    FreePendingReadRequest(TakeOldestRequest(channel));
    channel->sendCount += 1;
}

// True when request, the oldest before a driver was called, still is and no
// output channel was reset meanwhile (resets: gOutputResets before the call).
inline bool StillOldest(OutputChannel *channel, const PendingReadRequest *request, uint32_t resets) {
    return gOutputResets == resets && OldestRequest(channel) == request;
}

// Serves pending requests in arrival order while the oldest one can be served
// whole from the `available` bytes of the source: the caller's bytes, or the
// ring when bytes is null. inst is the live processor's instance
// (LiveInstance) when no driver can run while serving, else null: it is then
// looked up and checked for every request, as a Wendra driver, which SendData
// calls, may change it or unregister the processor. -1 when a host
// buffer cannot be allocated (serving stops there and the unserved bytes stay
// where they are); else 0. *used is the bytes served.
// Always inline: the loop runs once per write, and a call would cost it a
// frame of its own.
[[gnu::always_inline]] inline int32_t ServeWhole(OutputChannel *channel, ProcInstance *inst, const uint8_t *bytes,
                                                 uint32_t available, uint32_t *used) {
    uint32_t served = 0;
    *used = 0;
    for (PendingReadRequest *request = OldestRequest(channel); request != nullptr; request = OldestRequest(channel)) {
        if (request->bsize > available - served) break;
        ProcInstance *current = inst != nullptr ? inst : LookupInstance(channel->ProcID);
        uint8_t *hostBuffer = AllocateHostBufferFor(request->bsize, current);
        if (hostBuffer == nullptr) return kChanBad;
        if (bytes == nullptr) {
            RingRead(channel->ring, hostBuffer, request->bsize);
        } else if (request->bsize > 0) {
            std::memcpy(hostBuffer, bytes + served, request->bsize);
        }
        served += request->bsize;
        *used = served;
        // The buffer belongs to the delivery from here on, refused or not.
        uint32_t resets = gOutputResets;
        if (inst != nullptr) {
            SendDataToLive(inst, hostBuffer, request->bsize, request->TBuffer, request->notify, request->Chan, 0,
                           channel->ProcID);
        } else {
            SendDataTo(current, hostBuffer, request->bsize, request->TBuffer, request->notify, request->Chan, 0,
                       channel->ProcID);
        }
        // Where a driver can run (no inst given), a Wendra driver may have
        // called back into the server from inside SendData: a reset freed the
        // requests (serving ends), a write of its own served this one already
        // (it is retired).
        if (inst == nullptr && !StillOldest(channel, request, resets)) return kChanOk;
        RetireOldestRequest(channel);
    }
    return kChanOk;
}

int32_t ServeRequests(OutputChannel *channel) {
    uint32_t used = 0;
    return ServeWhole(channel, nullptr, nullptr, RingCount(channel->ring), &used);
}

// True when the requests may be served from the caller's bytes: with the
// ring empty (and its storage already large enough for the whole write, so
// that storing the rest cannot fail), storing the bytes in the ring and
// serving from it would hand the same bytes to the same requests through the
// same allocations, one copy later. Not for a Wendra driver, which SendData
// calls at once: there the bytes must already be buffered while it runs.
// Served that way, serving from the ring afterwards finds nothing: the oldest
// request left wants more than the bytes left over. inst is the live
// processor's instance.
bool ServesFromCallerBytes(const OutputChannel *channel, const ProcInstance *inst, uint32_t n) {
    return RingCount(channel->ring) == 0 && RingCapacity(channel->ring) >= n && inst->DvrType != KOBU_DRIVER_WENDRA;
}

// Hands what is buffered to the oldest request as one transfer, never more
// than that request asked for. Nothing happens without bytes or requests, or
// when the host buffer cannot be allocated.
void FlushToOldestRequest(OutputChannel *channel) {
    PendingReadRequest *request = OldestRequest(channel);
    uint32_t n = RingCount(channel->ring);
    if (request == nullptr || n == 0) return;
    if (n > request->bsize) n = request->bsize;
    uint8_t *hostBuffer = AllocateHostBuffer(n, channel->ProcID);
    if (hostBuffer == nullptr) return;
    // The request leaves the queue before SendData, which runs a Wendra
    // driver: whatever that driver calls meanwhile finds it gone.
    TakeOldestRequest(channel);
    RingRead(channel->ring, hostBuffer, n);
    uint8_t partial = request->bsize != n ? 1 : 0;
    SendData(hostBuffer, n, request->TBuffer, request->notify, request->Chan, partial, channel->ProcID);
    channel->sendCount += 1;
    FreePendingReadRequest(request);
}

// Discards everything an InputChannel has received so far: it restarts, then
// moves to the end of the data held (file mode: through a new reading handle).
void DiscardReceived(InputChannel *channel) {
    ResetInputChannel(channel);
    if (!MemoryMode()) channel->fileHandle = OpenRecordFileForReading();
    SkipToEnd(channel);
}

// The WRITE record; output (null before the channel is known) gives the
// channel address and the bytes buffered before the write. Out of line, so
// that building the record takes no room in KOBU_Write's frame.
[[gnu::noinline]] void WriteTraceOfWrite(const void *channel, int32_t NumBytes, const void *DisplayBuffer,
                                         const int32_t *pBytesInBuffer, const OutputChannel *output) {
    Trace(KOBU_TRACE_WRITE, TracePointer(channel), TraceNumber(NumBytes), TracePointer(DisplayBuffer),
          TracePointer(pBytesInBuffer), TraceNumber(output != nullptr ? output->address : 0u),
          TraceNumber(output != nullptr ? PendingBytes(output) : 0));
}

// The WRITE record when its kind is wanted; the buffered bytes are asked only then.
inline void TraceWrite(const void *channel, int32_t NumBytes, const void *DisplayBuffer,
                       const int32_t *pBytesInBuffer, const OutputChannel *output) {
    if (TraceKindWanted(KOBU_TRACE_WRITE)) WriteTraceOfWrite(channel, NumBytes, DisplayBuffer, pBytesInBuffer, output);
}

}  // namespace
}  // namespace kobu

using namespace kobu;

// Adds NumBytes bytes to the channel and serves pending requests. -1 for a
// null handle, buffer or pBytesInBuffer, a negative NumBytes, a write that
// does not fit whole (nothing stored), or a host buffer allocation failure
// (the bytes stay buffered); -3 processor not live; -4 not an OutputChannel;
// -9 closed. BytesInBuffer is written on success and after the allocation failure.
extern "C" KOBU_API int32_t KOBU_Write(void *channel, int32_t NumBytes, const void *DisplayBuffer,
                                       int32_t *pBytesInBuffer) {
    int32_t early = kChanOk;
    ProcInstance *inst = nullptr;  // the channel's processor's, once it is known to be live
    if (channel == nullptr || NumBytes < 0 || pBytesInBuffer == nullptr || DisplayBuffer == nullptr) {
        early = kChanBad;
    } else if ((inst = LiveInstance(ChannelProcIdOf(channel))) == nullptr) {
        early = kChanNoProcessor;
    } else if (ChannelTypeOf(channel) != kOutputChannelType) {
        early = kChanWrongKind;
    }
    if (early != kChanOk) {
        TraceWrite(channel, NumBytes, DisplayBuffer, pBytesInBuffer, nullptr);
        return early;
    }
    OutputChannel *output = static_cast<OutputChannel *>(channel);
    TraceWrite(channel, NumBytes, DisplayBuffer, pBytesInBuffer, output);
    if (output->closed != 0) return kChanClosed;
    int32_t rc = kChanOk;
    if (NumBytes > 0) {
        uint32_t n = static_cast<uint32_t>(NumBytes);
        // The ring offers room for this write when it is empty; a write larger
        // than the room left is refused whole. The storage grows as it fills.
        ReserveRoom(output, n);
        if (n > OfferedRoom(output) - RingCount(output->ring)) return kChanBad;
        const uint8_t *bytes = static_cast<const uint8_t *>(DisplayBuffer);
        uint32_t served = 0;
        bool direct = ServesFromCallerBytes(output, inst, n);
        if (direct) rc = ServeWhole(output, inst, bytes, n, &served);
        uint32_t rest = n - served;
        if (rest > 0 && RingWrite(output->ring, bytes + served, rest) != rest) return kChanBad;  // no memory: nothing stored
        if (!direct) rc = ServeRequests(output);
    }
    *pBytesInBuffer = OutputPendingBytes(output);
    return rc;
}

// BytesInBuffer of an open OutputChannel. -3 null handle or processor not
// live; -1 null pBytesInBuffer; -9 closed; -4 not an OutputChannel.
extern "C" KOBU_API int32_t KOBU_Write_Status(void *channel, int32_t *pBytesInBuffer) {
    int32_t rc;
    int32_t reported = 0;
    if (channel == nullptr || !IsLiveProcessor(ChannelProcIdOf(channel))) {
        rc = kChanNoProcessor;
    } else if (pBytesInBuffer == nullptr) {
        rc = kChanBad;
    } else if (ChannelTypeOf(channel) != kOutputChannelType) {
        rc = kChanWrongKind;
    } else if (static_cast<OutputChannel *>(channel)->closed != 0) {
        rc = kChanClosed;
    } else {
        reported = PendingBytes(channel);
        *pBytesInBuffer = reported;
        rc = kChanOk;
    }
    Trace(KOBU_TRACE_WRITESTATUS, TracePointer(channel), TracePointer(pBytesInBuffer), TraceNumber(reported),
          TraceNumber(rc));
    return rc;
}

// InputChannel: discards everything received so far. OutputChannel: sends
// what is buffered to the oldest request, marked partial when it is less than
// asked for (0 also when nothing could be sent). -3 null handle or processor
// not live; -9 closed; -4 any other kind.
extern "C" KOBU_API int32_t KOBU_Flush(void *channel) {
    int32_t rc;
    uint32_t chanAddr = 0;
    if (channel == nullptr || !IsLiveProcessor(ChannelProcIdOf(channel))) {
        rc = kChanNoProcessor;
    } else {
        chanAddr = ChannelAddressOf(channel);
        uint32_t type = ChannelTypeOf(channel);
        if (type == kInputChannelType) {
            DiscardReceived(static_cast<InputChannel *>(channel));
            rc = kChanOk;
        } else if (type == kOutputChannelType) {
            OutputChannel *output = static_cast<OutputChannel *>(channel);
            rc = kChanClosed;
            if (output->closed == 0) {
                FlushToOldestRequest(output);
                rc = kChanOk;
            }
        } else {
            rc = kChanWrongKind;
        }
    }
    Trace(KOBU_TRACE_FLUSH, TracePointer(channel), TraceNumber(rc), TraceNumber(chanAddr));
    return rc;
}
