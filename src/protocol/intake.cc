// Message intake: the driver assembles each target-to-host message in a main
// buffer lent to it as a MessageToken (Start_Message, Data_Received,
// End_Message or discardMsg). Closing a message turns the family's raw header
// into the MessageHeader and hands the message to the read-request path or to
// the data place; the token then goes back to the FIFO pool.
#include "protocol/intake.h"

#include <cstring>

#include "control/errors.h"
#include "control/trace.h"
#include "platform/platform.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"

namespace kobu {

uint32_t mainBufferSize = 1024;
uint32_t mainBufferCount = 4;
uint8_t poolRebuildPending = 1;
uint8_t intakeStarted = 0;
List *MainBufferPool = nullptr;
MessageToken *RetiredTokens = nullptr;

namespace {

MessageToken *lastRetired = nullptr;  // tail of RetiredTokens

constexpr uint32_t kKelvoReserve = 4;  // host bytes in front of a Kelvo driver message
constexpr uint32_t kFamilyKelvo = 1;

void ClearToken(MessageToken *tok) {
    tok->expected = 0;
    tok->received = 0;
    tok->writePtr = nullptr;
    tok->lent = 0;
}

// True for a token out with the driver now. A token passed in out of turn
// (closed or discarded already) is reported (code 0, category 1) and left as
// it is, so that the pool never holds it twice.
inline bool LentToDriver(const MessageToken *tok) {
    if (tok->lent != 0) return true;
    ReportError(kCategoryGeneral, InternalError);
    return false;
}

// Kelvo messages without the common header carry a 4-byte driver header that
// the host prefixes with a reserve of its own, so the MessageHeader fits.
bool UsesKelvoReserve(const ProcInstance *inst) {
    return inst->ProcType == kFamilyKelvo && inst->PlainHeader == 0;
}

// Swaps each whole WordSize unit of the received bytes when the processor's
// data travels in the other byte order; a trailing partial unit is left as it
// came, and nothing happens for a unit size other than 2 or 4.
void SwapReceivedUnits(MessageToken *tok, const ProcInstance *inst) {
    if (inst->Endian == inst->DataEndian) return;
    uint32_t unit = inst->WordSize;
    if (unit != 2 && unit != 4) return;
    for (uint32_t offset = 0; unit <= tok->received - offset; offset += unit) {
        SwapBytes(tok->buffer + offset, static_cast<int32_t>(unit));
    }
}

// Reads the raw header of the message in tok: count in bytes (count field ×
// AddrUnit, 16 bits) and channel address.
inline void ReadRawHeader(const MessageToken *tok, const ProcInstance *inst, uint32_t ProcID, uint16_t *byteCount,
                          uint32_t *chan) {
    uint16_t count = 0;
    uint32_t address = 0;
    if (UsesKelvoReserve(inst)) {
        uint16_t address16 = 0;
        ExtractField(tok->buffer + 4, 2, &count, 2, ProcID);
        count = static_cast<uint16_t>(count + 2);  // the driver's own 4-byte header, in words
        ExtractField(tok->buffer + 6, 2, &address16, 2, ProcID);
        address = address16;
    } else {
        ExtractField(tok->buffer, static_cast<int32_t>(inst->CountWidth), &count, 2, ProcID);
        ExtractField(tok->buffer + 4, static_cast<int32_t>(inst->AddrWidth), &address, 4, ProcID);
    }
    *byteCount = static_cast<uint16_t>(count * inst->AddrUnit);
    *chan = address;
}

// Closes the message in tok: rewrites its header, hands it on and returns the
// token to the pool. A processor that is not live has its message dropped
// (as has one in a buffer too small for the MessageHeader).
// Always inline: in file mode the message is written from here, and each
// frame between KOBU_End_Message and the write costs a slow return after the
// system call (see WriteRecordFile).
[[gnu::always_inline]] inline void CloseMessage(MessageToken *tok, uint32_t ProcID) {
    // Closed from here on: handing the message on may call the driver, and a
    // driver calling back in must not end or fill this token again before
    // it is back in the pool.
    tok->lent = 0;
    const ProcInstance *inst = LiveInstance(ProcID);
    if (inst == nullptr || tok->capacity < kMessageHeaderSize) {
        ReturnMessageToken(tok);
        return;
    }
    // Header bytes the driver never delivered read as zero, not as whatever
    // the previous message left in the buffer.
    if (tok->received < kMessageHeaderSize) {
        memset(tok->buffer + tok->received, 0, kMessageHeaderSize - tok->received);
    }
    SwapReceivedUnits(tok, inst);

    uint16_t count = 0;
    uint32_t chan = 0;
    ReadRawHeader(tok, inst, ProcID, &count, &chan);
    Trace(KOBU_TRACE_ENDMSG, TraceNumber(chan), TraceNumber(static_cast<uint32_t>(count)));

    // The stored header and the stored length always agree: the shorter of
    // the two wins.
    if (count < tok->received) tok->received = count;
    if (count > tok->received) count = static_cast<uint16_t>(tok->received);
    StoreU16(tok->buffer + kHeaderCountOffset, count);
    StoreU16(tok->buffer + kHeaderProcIdOffset, static_cast<uint16_t>(ProcID));
    StoreU32(tok->buffer + kHeaderChanAddrOffset, chan);

    uint32_t minimum = inst->HeaderPad + inst->CountWidth + inst->AddrWidth;
    if (chan == kReadRequestChannel) {
        ProcessReadRequest(tok->buffer);
    } else if (tok->received >= minimum && tok->received >= kMessageHeaderSize && inst->Enabled != 0) {
        StoreMessage(tok->buffer, tok->received);
    }
    ReturnMessageToken(tok);
}

// First call since load or since a target reset: a token passed back is
// dropped unprocessed, and the pool is rebuilt when the configuration asked
// for it. Returns false (code 0 reported) when the rebuild fails.
bool StartIntake(MessageToken **tok) {
    intakeStarted = 1;
    if (*tok) {
        ReturnMessageToken(*tok);
        *tok = nullptr;
    }
    if (poolRebuildPending) {
        poolRebuildPending = 0;
        if (!RebuildMainBufferPool()) {
            ReportError(kCategoryDataFlow, InternalError);
            return false;
        }
    }
    return true;
}

// Takes a token and prepares it for a message of msize bytes from inst.
// Null when the pool is empty (nothing reported) or the message does not fit
// (code 11 reported, token back in the pool).
MessageToken *OpenMessage(uint32_t msize, const ProcInstance *inst) {
    MessageToken *tok = TakeMessageToken();
    if (!tok) return nullptr;
    uint64_t expected = msize;
    tok->writePtr = tok->buffer;
    if (UsesKelvoReserve(inst)) {
        expected += kKelvoReserve;
        tok->writePtr = tok->buffer + kKelvoReserve;
        tok->received = kKelvoReserve;
    }
    if (expected > tok->capacity) {
        ReturnMessageToken(tok);
        ReportError(kCategoryDataFlow, MessageTooLarge);
        return nullptr;
    }
    tok->expected = static_cast<uint32_t>(expected);
    return tok;
}

MessageToken *StartMessage(uint32_t msize, MessageToken *tok, uint32_t ProcID) {
    if (tok && !LentToDriver(tok)) return nullptr;
    if (!intakeStarted && !StartIntake(&tok)) return nullptr;
    if (tok) CloseMessage(tok, ProcID);
    const ProcInstance *inst = LiveInstance(ProcID);
    if (inst == nullptr) return nullptr;
    return OpenMessage(msize, inst);
}

}  // namespace

// Creates the pool on first use, destroys every idle token and makes
// mainBufferCount new ones of mainBufferSize bytes. False when the pool
// cannot be created (code 0 reported) or a token cannot be made (the tokens
// made so far stay in the pool). Tokens out with the driver are untouched.
bool RebuildMainBufferPool() {
    if (!MainBufferPool) {
        MainBufferPool = ListCreate(1);
        if (!MainBufferPool) {
            ReportError(kCategoryDataFlow, InternalError);
            return false;
        }
    }
    while (MessageToken *tok = static_cast<MessageToken *>(ListPopHead(MainBufferPool))) {
        DestroyMessageToken(tok);
    }
    for (uint32_t i = 0; i < mainBufferCount; ++i) {
        MessageToken *tok = CreateMessageToken(mainBufferSize);
        if (!tok) return false;
        if (!ListAppend(MainBufferPool, tok)) {
            DestroyMessageToken(tok);
            return false;
        }
    }
    return true;
}

// A clear token with a buffer of size bytes, on the oldest retired record
// when there is one (the record retired last is reused last); null for size 0
// or when memory is short (a record taken stays retired, at the head).
MessageToken *CreateMessageToken(uint32_t size) {
    if (size == 0) return nullptr;
    MessageToken *tok = RetiredTokens;
    if (!tok) {
        tok = static_cast<MessageToken *>(AllocateZero(sizeof(MessageToken)));
        if (!tok) return nullptr;
    }
    uint8_t *buffer = static_cast<uint8_t *>(Allocate(size));
    if (!buffer) {
        if (tok != RetiredTokens) Release(tok);
        return nullptr;
    }
    if (tok == RetiredTokens) {
        RetiredTokens = tok->nextRetired;
        if (!RetiredTokens) lastRetired = nullptr;
        tok->nextRetired = nullptr;
    }
    tok->buffer = buffer;
    tok->capacity = size;
    return tok;
}

// Frees the buffer and retires the record (clear, capacity 0, not lent) at
// the tail of RetiredTokens; null is ignored.
void DestroyMessageToken(MessageToken *tok) {
    if (!tok) return;
    Release(tok->buffer);
    ClearToken(tok);
    tok->buffer = nullptr;
    tok->capacity = 0;
    tok->nextRetired = nullptr;
    if (lastRetired) {
        lastRetired->nextRetired = tok;
    } else {
        RetiredTokens = tok;
    }
    lastRetired = tok;
}

// The head of the pool, now lent to the driver, or null when the pool is
// empty or not built.
MessageToken *TakeMessageToken() {
    if (!MainBufferPool) return nullptr;
    MessageToken *tok = static_cast<MessageToken *>(ListPopHead(MainBufferPool));
    if (tok) tok->lent = 1;
    return tok;
}

// Clears tok (no longer lent) and appends it at the tail of the pool. A token that the pool
// cannot take back (no pool, no memory for the node) is destroyed instead of
// being lost.
void ReturnMessageToken(MessageToken *tok) {
    if (!tok) return;
    ClearToken(tok);
    if (!MainBufferPool || !ListAppend(MainBufferPool, tok)) DestroyMessageToken(tok);
}

}  // namespace kobu

using namespace kobu;

// Opens a message of msize bytes, closing tok first when it is given. Null
// when the processor is not live, the pool is empty, the rebuild fails
// (code 0) or the message is larger than a main buffer (code 11); null and
// nothing changed (code 0, category 1) for a tok that is not lent out.
extern "C" KOBU_API MessageToken *KOBU_Start_Message(uint32_t msize, MessageToken *tok, uint32_t ProcID) {
    MessageToken *result = StartMessage(msize, tok, ProcID);
    Trace(KOBU_TRACE_STARTMSG, TraceNumber(msize), TracePointer(tok), TraceNumber(ProcID), TracePointer(result));
    return result;
}

// Adds num_bytes bytes to the message in tok. Bytes that would take the
// message past its expected size are refused whole (code 0, category 1) and
// the token is left as it was; so is a token not lent out (the same report).
extern "C" KOBU_API void KOBU_Data_Received(const void *pBuf, uint32_t num_bytes, MessageToken *tok,
                                            uint32_t ProcID) {
    Trace(KOBU_TRACE_DATARCVD, TracePointer(pBuf), TraceNumber(num_bytes), TracePointer(tok), TraceNumber(ProcID));
    if (!tok || num_bytes == 0) return;
    if (tok->lent == 0 || tok->expected > tok->capacity || tok->received > tok->expected ||
        num_bytes > tok->expected - tok->received || !pBuf) {
        ReportError(kCategoryGeneral, InternalError);
        return;
    }
    memcpy(tok->writePtr, pBuf, num_bytes);
    tok->writePtr += num_bytes;
    tok->received += num_bytes;
}

// Closes the message in tok and hands it on; 0. A null token is ignored
// without a trace record; a token not lent out is refused with -1 (code 0,
// category 1) and nothing changes.
extern "C" KOBU_API int32_t KOBU_End_Message(MessageToken *tok, uint32_t ProcID) {
    if (!tok) return 0;
    if (!LentToDriver(tok)) return -1;
    CloseMessage(tok, ProcID);
    return 0;
}

// Gives tok back to the pool and drops its message. A null token is ignored;
// a token not lent out is reported (code 0, category 1) and nothing changes.
extern "C" KOBU_API void KOBU_discardMsg(MessageToken *tok) {
    if (!tok || !LentToDriver(tok)) return;
    ReturnMessageToken(tok);
}
