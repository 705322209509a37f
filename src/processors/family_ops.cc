// Target access through the emulator driver: every request is a zero-filled
// DriverRequest in automatic storage handed to the driver's RequestCallback.
// Each family's FamilyOps fills it by the family's layout (page, request codes,
// address doubling, word buffer, notify value); the dispatching operations on
// top add the three-attempt word accesses and the flow-control broadcast.
// Nothing here allocates memory.
#include "processors/family_ops.h"

#include <cstddef>

#include "control/errors.h"
#include "control/trace.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"
#include "protocol/delivery.h"

namespace kobu {

static_assert(offsetof(DriverRequest, TargetAddr) == 0, "TargetAddr at 0");
static_assert(offsetof(DriverRequest, AuxValue) == 4, "AuxValue at 4");
static_assert(offsetof(DriverRequest, BitLength) == 8, "BitLength at 8");
static_assert(offsetof(DriverRequest, Page) == 12, "Page at 12");
static_assert(offsetof(DriverRequest, Status) == 16, "Status at 16");
static_assert(offsetof(DriverRequest, PartialFlag) == 20, "PartialFlag at 20");
static_assert(offsetof(DriverRequest, Reserved) == 24, "Reserved at 24");
static_assert(offsetof(DriverRequest, NotifyFunc) == 28, "NotifyFunc at 28");
static_assert(offsetof(DriverRequest, DataPtr) == 32, "DataPtr at 32");
static_assert(offsetof(DriverRequest, NotifyParam) == 40, "NotifyParam at 40");
static_assert(sizeof(KOBU_CommandArgs) == 5 * sizeof(uintptr_t), "five word-sized slots");

namespace {

constexpr uint32_t kWordBufferSize = 4;
constexpr uint32_t kRecoverSelectorCount = 3;
constexpr uint32_t kStatusAccepted = KOBU_STATUS_ACCEPTED;
constexpr uint32_t kStatusNoMore = KOBU_STATUS_NO_MORE;

// How one family lays out its word values in the 4-byte word buffer.
enum WordLayout : uint32_t {
    kWordFull = 0,       // all 4 bytes, host order
    kWordLow16 = 1,      // low 16 bits in the first 2 bytes, host order; rest zero
    kWordLowHigh16 = 2,  // write: low byte, high byte; read: first byte * 256 + second byte
};

// What sets one family's requests apart from another's.
struct FamilyLayout {
    uint32_t Page;           // memory page of word accesses and transfers
    int32_t WriteCode;       // request code of a word write
    int32_t ReadCode;        // request code of a word read
    uint32_t AddrScale;      // target addresses are multiplied by this (Tuvik: 2)
    WordLayout Word;         // word buffer layout
    bool SwapNotifyHalves;   // a transfer's NotifyFunc has its 16-bit halves exchanged
};

// Indexed by ProcType: Zorin, Kelvo, Mavra, Tuvik, Ploen.
constexpr FamilyLayout kLayouts[5] = {
    {0, KOBU_REQ_WRITE_WORD, KOBU_REQ_READ_WORD, 1, kWordFull, false},
    {1, KOBU_REQ_WRITE_WORD, KOBU_REQ_READ_WORD, 1, kWordLow16, true},
    {0, KOBU_REQ_WRITE_WORD, KOBU_REQ_READ_WORD, 1, kWordFull, false},
    {1, KOBU_REQ_TUVIK_WRITE_WORD, KOBU_REQ_TUVIK_READ_WORD, 2, kWordLowHigh16, false},
    {1, KOBU_REQ_WRITE_WORD, KOBU_REQ_READ_WORD, 1, kWordLow16, false},
};

void FillWordBuffer(WordLayout layout, uint32_t value, uint8_t (&buffer)[kWordBufferSize]) {
    switch (layout) {
        case kWordFull: StoreU32(buffer, value); break;
        case kWordLow16:
        case kWordLowHigh16: StoreU16(buffer, static_cast<uint16_t>(value)); break;
    }
}

uint32_t WordResult(WordLayout layout, const uint8_t (&buffer)[kWordBufferSize]) {
    switch (layout) {
        case kWordFull: return LoadU32(buffer);
        case kWordLow16: return LoadU16(buffer);
        case kWordLowHigh16: return static_cast<uint32_t>(buffer[0]) * 256u + buffer[1];
    }
    return 0;
}

// The instance a request of family `family` may go to: null when there is no
// instance, no RequestCallback, or the processor belongs to another family.
ProcInstance *RequestTarget(uint32_t family, uint32_t ProcID) {
    ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr || inst->RequestCallback == nullptr || inst->ProcType != family) {
        return nullptr;
    }
    return inst;
}

int32_t Issue(const ProcInstance *inst, int32_t code, DriverRequest *request) {
    return inst->RequestCallback(code, request, inst->DriverContext);
}

int32_t ResultOf(int32_t callbackResult) { return callbackResult == 0 ? 0 : -1; }

// The instance whose completed requests RecoverOf drains: null without an
// instance or when either completion callback is absent.
const ProcInstance *CompletionTarget(uint32_t ProcID) {
    const ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr || inst->FetchCompletion == nullptr || inst->ReleaseCompletion == nullptr) {
        return nullptr;
    }
    return inst;
}

// Drains the driver's completed requests; nothing without an instance, for a
// selector of 3 or more, or when either completion callback is absent. The
// instance is taken again after each callback, which may have unregistered
// or registered the processor: the draining ends when it is gone.
template <uint32_t F>
void RecoverOf(uint32_t ProcID, uint32_t selector) {
    if (selector >= kRecoverSelectorCount) {
        return;
    }
    for (const ProcInstance *inst = CompletionTarget(ProcID); inst != nullptr; inst = CompletionTarget(ProcID)) {
        const uintptr_t handle = inst->FetchCompletion(-1, -1, inst->DriverContext);
        if (handle == 0) {
            return;
        }
        inst = CompletionTarget(ProcID);
        if (inst == nullptr) {
            return;
        }
        inst->ReleaseCompletion(handle, inst->DriverContext);
    }
}

// Fills the block of a word access of family F at (address, subOffset).
template <uint32_t F>
void FillWordRequest(const ProcInstance *inst, uint32_t address, uint32_t subOffset, uint8_t *buffer,
                     DriverRequest *request) {
    request->TargetAddr = address * kLayouts[F].AddrScale;
    request->AuxValue = subOffset;
    request->BitLength = inst->AccessSize * 8;
    request->Page = kLayouts[F].Page;
    request->DataPtr = buffer;
}

// -1 without a request when the processor is not of this family or has no
// callback; -1 when the driver fails.
template <uint32_t F>
int32_t WriteWordOf(uint32_t address, uint32_t subOffset, uint32_t value, uint32_t ProcID) {
    const ProcInstance *inst = RequestTarget(F, ProcID);
    if (inst == nullptr) {
        return -1;
    }
    uint8_t buffer[kWordBufferSize] = {0, 0, 0, 0};
    FillWordBuffer(kLayouts[F].Word, value, buffer);
    DriverRequest request = {};
    FillWordRequest<F>(inst, address, subOffset, buffer, &request);
    return ResultOf(Issue(inst, kLayouts[F].WriteCode, &request));
}

// As WriteWordOf; *value is written only after the driver succeeded.
template <uint32_t F>
int32_t ReadWordOf(uint32_t address, uint32_t subOffset, uint32_t *value, uint32_t ProcID) {
    const ProcInstance *inst = RequestTarget(F, ProcID);
    if (inst == nullptr) {
        return -1;
    }
    uint8_t buffer[kWordBufferSize] = {0, 0, 0, 0};
    DriverRequest request = {};
    FillWordRequest<F>(inst, address, subOffset, buffer, &request);
    if (Issue(inst, kLayouts[F].ReadCode, &request) != 0) {
        return -1;
    }
    *value = WordResult(kLayouts[F].Word, buffer);
    return 0;
}

// 0 without a request when the processor has no instance; -1 without a
// request for another family or no callback; -1 when the driver fails.
template <uint32_t F>
int32_t SetFlowOf(uint32_t ProcID, uint32_t newflow) {
    if (LookupInstance(ProcID) == nullptr) {
        return 0;
    }
    const ProcInstance *inst = RequestTarget(F, ProcID);
    if (inst == nullptr) {
        return -1;
    }
    DriverRequest request = {};
    request.Status = newflow;
    return ResultOf(Issue(inst, KOBU_REQ_SET_FLOW, &request));
}

uint32_t ExchangeHalves(uint32_t value) { return (value << 16) | (value >> 16); }

// -1 without a request for no entry, no instance, no callback or another
// family. Otherwise *more tells whether a further transfer may follow now, and
// the result is 0 when the driver succeeded or reported the transfer accepted.
template <uint32_t F>
int32_t SendTransferOf(SendEntry *entry, uint32_t ProcID, uint8_t *more) {
    if (entry == nullptr) {
        return -1;
    }
    const ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr) {
        return -1;
    }
    ConvertTransferOnce(entry, inst);
    // The conversion calls no driver, so the instance is still the one that
    // RequestTarget would look up.
    if (inst->RequestCallback == nullptr || inst->ProcType != F) {
        return -1;
    }
    DriverRequest request = {};
    request.TargetAddr = entry->target_buffer * kLayouts[F].AddrScale;
    request.AuxValue = entry->trg_count_addr * kLayouts[F].AddrScale;
    request.BitLength = entry->num_bytes * 8;
    request.Page = kLayouts[F].Page;
    request.PartialFlag = entry->partial;
    request.NotifyFunc = kLayouts[F].SwapNotifyHalves ? ExchangeHalves(entry->notify_func) : entry->notify_func;
    request.DataPtr = entry->host_buffer;
    request.NotifyParam = entry->notify_param;
    const int32_t rc = Issue(inst, KOBU_REQ_TRANSFER, &request);
    const uint32_t status = request.Status;
    if (rc != 0) {
        RecoverOf<F>(ProcID, 0);
    }
    if (more != nullptr) {
        *more = (status & kStatusNoMore) != 0 ? 0 : 1;
    }
    return (rc == 0 || (status & kStatusAccepted) != 0) ? 0 : -1;
}

// Reports error 0 (category 1) and returns -1 when the processor has no
// instance; -1 without a request for another family or no callback.
template <uint32_t F>
int32_t RestartLinkOf(uint32_t ProcID) {
    if (LookupInstance(ProcID) == nullptr) {
        ReportError(kCategoryGeneral, InternalError);
        return -1;
    }
    const ProcInstance *inst = RequestTarget(F, ProcID);
    if (inst == nullptr) {
        return -1;
    }
    DriverRequest request = {};
    return ResultOf(Issue(inst, KOBU_REQ_RESTART_LINK, &request));
}

// -1 without a request when there is no instance, no callback or another
// family; -1 when the driver fails. The driver reads and writes the caller's
// buffers through the argument block.
template <uint32_t F>
int32_t DriverCommandOf(uint32_t ProcID, int32_t command, const void *input, uint32_t inputLength, void *output,
                        uint32_t outputLength) {
    const ProcInstance *inst = RequestTarget(F, ProcID);
    if (inst == nullptr) {
        return -1;
    }
    KOBU_CommandArgs args = {static_cast<uint32_t>(command), reinterpret_cast<uintptr_t>(input), inputLength,
                             reinterpret_cast<uintptr_t>(output), outputLength};
    DriverRequest request = {};
    request.DataPtr = &args;
    return ResultOf(Issue(inst, KOBU_REQ_COMMAND, &request));
}

template <uint32_t F>
constexpr FamilyOps OpsOf() {
    return {RecoverOf<F>, WriteWordOf<F>, ReadWordOf<F>, SetFlowOf<F>, SendTransferOf<F>, RestartLinkOf<F>,
            DriverCommandOf<F>};
}

// The instance of a registered processor of a known family, else null.
const ProcInstance *RegisteredTarget(uint32_t ProcID) {
    if (!IsRegisteredProcessor(ProcID)) {
        return nullptr;
    }
    const ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr || inst->ProcType >= 5) {
        return nullptr;
    }
    return inst;
}

}  // namespace

const FamilyOps FamilyOpsTable[5] = {
    OpsOf<KOBU_FAMILY_ZORIN>(), OpsOf<KOBU_FAMILY_KELVO>(), OpsOf<KOBU_FAMILY_MAVRA>(),
    OpsOf<KOBU_FAMILY_TUVIK>(), OpsOf<KOBU_FAMILY_PLOEN>(),
};

// Nothing for a processor that is not live or of no known family.
void RecoverTarget(uint32_t ProcID, uint32_t selector) {
    if (!IsLiveProcessor(ProcID)) {
        return;
    }
    const ProcInstance *inst = LookupInstance(ProcID);
    if (inst != nullptr && inst->ProcType < 5) {
        FamilyOpsTable[inst->ProcType].Recover(ProcID, selector);
    }
}

namespace {

// One target word access with up to three attempts, each failed one followed
// by a recovery: a write of *value, or a read into *value (written only by a
// successful attempt). -1 without a request for a processor that is not
// registered or of no known family; else 0 or the last attempt's result.
int32_t AccessTargetWord(uint32_t base, uint32_t byteOffset, uint32_t *value, uint32_t ProcID, bool write) {
    const ProcInstance *inst = RegisteredTarget(ProcID);
    if (inst == nullptr) {
        return -1;
    }
    const FamilyOps &ops = FamilyOpsTable[inst->ProcType];
    const uint32_t address = base + byteOffset / inst->AddrUnit;
    const uint32_t subOffset = byteOffset % inst->AddrUnit;
    int32_t rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = write ? ops.WriteWord(address, subOffset, *value, ProcID) : ops.ReadWord(address, subOffset, value, ProcID);
        if (rc == 0) {
            return 0;
        }
        RecoverTarget(ProcID, 0);
    }
    return rc;
}

}  // namespace

int32_t WriteTargetWord(uint32_t base, uint32_t byteOffset, uint32_t value, uint32_t ProcID) {
    return AccessTargetWord(base, byteOffset, &value, ProcID, true);
}

int32_t ReadTargetWord(uint32_t base, uint32_t byteOffset, uint32_t *value, uint32_t ProcID) {
    return AccessTargetWord(base, byteOffset, value, ProcID, false);
}

// Asks every registered, enabled, link-ready processor to pause (0) or resume
// (1) its data flow. The result is that of the last processor asked (-1 for
// one without a callback), 0 when none qualified; -1 at once for a processor
// of no known family.
int32_t BroadcastFlow(uint32_t newflow) {
    int32_t result = 0;
    for (uint32_t p = 1; p <= ProcessorCount && p < kTableSize; ++p) {
        if (RegisteredFlags[p] == 0) {
            continue;
        }
        const ProcInstance *inst = LookupInstance(p);
        if (inst == nullptr || inst->Enabled != 1 || inst->LinkReady != 1) {
            continue;
        }
        if (inst->RequestCallback == nullptr) {
            result = -1;
            continue;
        }
        if (inst->ProcType >= 5) {
            return -1;
        }
        result = FamilyOpsTable[inst->ProcType].SetFlow(p, newflow);
        Trace(KOBU_TRACE_TRG_FLOWCONTROL, TraceNumber(p), TraceNumber(newflow), TraceNumber(result));
        RecoverTarget(p, 0);
    }
    return result;
}

}  // namespace kobu
