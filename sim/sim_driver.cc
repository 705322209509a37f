// sim_driver.cc - the simulated emulator driver: registration, the request
// callback over a sparse target memory, scripting, message builders and the
// target's side of the mailbox.
#include "sim_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Target memory is kept as pages of 1 << 12 = 4096 bytes, keyed by the upper address bits. Byte
// address 0x12345 is offset 0x345 of page 0x12.
constexpr uint32_t kPageBits = 12;
constexpr uint32_t kPageSize = 1u << kPageBits;

constexpr uint32_t kZorin = KOBU_FAMILY_ZORIN;
constexpr uint32_t kKelvo = KOBU_FAMILY_KELVO;
constexpr uint32_t kTuvik = KOBU_FAMILY_TUVIK;
constexpr uint32_t kPloen = KOBU_FAMILY_PLOEN;

// Gives the next multiple of unit, so RoundUp(5, 4) is 8 and RoundUp(8, 4) stays 8. A unit of 0
// returns n unchanged instead of dividing by zero.
size_t RoundUp(size_t n, size_t unit) { return unit == 0 ? n : (n + unit - 1) / unit * unit; }

// Stores value at p in width bytes (2 or 4), most significant byte first when
// bigEndian. Other widths store nothing.
void PutField(uint8_t *p, uint32_t width, uint32_t value, uint32_t bigEndian) {
    if (width != 2 && width != 4) return;
    for (uint32_t i = 0; i < width; ++i) {
        // For a big-endian 4-byte field the shifts run 24, 16, 8, 0; for a little-endian one 0, 8,
        // 16, 24. The host's own byte order therefore plays no part.
        uint32_t shift = 8 * (bigEndian ? width - 1 - i : i);
        p[i] = static_cast<uint8_t>(value >> shift);
    }
}

// The inverse of PutField, but without its width check: callers must pass a width of at most 4,
// because a larger one would shift a 32-bit value by 32 bits or more.
uint32_t GetField(const uint8_t *p, uint32_t width, uint32_t bigEndian) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t shift = 8 * (bigEndian ? width - 1 - i : i);
        value |= static_cast<uint32_t>(p[i]) << shift;
    }
    return value;
}

// Reverses every unit-byte unit of [p, p + len); a trailing partial unit is left alone.
void ReverseUnits(uint8_t *p, size_t len, uint32_t unit) {
    // Units of 1 have nothing to reverse, and a unit of 0 would keep the loop below from
    // advancing.
    if (unit < 2) return;
    // With 7 bytes and a unit of 4, bytes 0 to 3 are reversed and bytes 4 to 6 stay. Doing it
    // twice restores the input, which is how the message builders undo a reversal in advance.
    for (size_t at = 0; at + unit <= len; at += unit) std::reverse(p + at, p + at + unit);
}

// The reversal the server's intake applies to a whole received message.
bool IntakeSwaps(const SimLayout &l) { return l.Endian != l.DataEndian; }
// The reversal KOBU_Process_Buffer applies to a message body: each WordSize
// unit, whenever Endian differs from DataEndian (as the intake does).
bool BodyPassSwaps(const SimLayout &l) { return l.Endian != l.DataEndian; }

// Byte address of a request's address field: Kelvo and Ploen send address
// units of 2 bytes; Tuvik sends its address already doubled; Zorin and Mavra
// address bytes.
uint32_t RequestByteAddress(uint32_t family, uint32_t addr) {
    return (family == kKelvo || family == kPloen) ? addr * 2 : addr;
}

// Width of the count word that a partial transfer writes to target memory. It goes by family
// alone, not by the registered instance's AccessSize.
uint32_t AccessSizeOf(uint32_t family) { return (family == kKelvo || family == kTuvik) ? 2 : 4; }

SimDriver *SimOf(void *context) { return static_cast<SimDriver *>(context); }

// A null pointer or zero length gives an empty vector, so a request with a missing buffer can
// still be logged.
std::vector<uint8_t> CopyBytes(const void *p, size_t n) {
    if (p == nullptr || n == 0) return {};
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Copies the buffers a request points to into its log entry.
void CopyRequestBuffers(int32_t code, const DriverRequest &block, SimRequest *entry) {
    switch (code) {
    case KOBU_REQ_TUVIK_READ_WORD:
    case KOBU_REQ_TUVIK_WRITE_WORD:
    case KOBU_REQ_READ_WORD:
    case KOBU_REQ_WRITE_WORD:
        // A full 4 bytes are logged whatever BitLength says, so a non-null DataPtr must point to
        // at least 4 readable bytes even for a 16-bit access.
        entry->data = CopyBytes(block.DataPtr, 4);
        break;
    case KOBU_REQ_TRANSFER:
        entry->data = CopyBytes(block.DataPtr, block.BitLength / 8);
        break;
    case KOBU_REQ_COMMAND:
        if (block.DataPtr != nullptr) {
            // The argument block is copied by value, but its input and output fields remain the
            // caller's addresses. The input bytes are copied separately so that the log still has
            // them once the caller's buffer has gone.
            std::memcpy(&entry->args, block.DataPtr, sizeof entry->args);
            entry->input = CopyBytes(reinterpret_cast<const void *>(entry->args.input),
                                     static_cast<uint32_t>(entry->args.inputLength));
        }
        break;
    default:
        break;
    }
}

// Takes one scripted failure of code; false when none is pending.
bool TakeFailure(SimDriver *sim, int32_t code, int32_t *result) {
    auto it = sim->failures.find(code);
    if (it == sim->failures.end() || it->second.remaining == 0) return false;
    *result = it->second.result;
    // The entry is erased with its last failure, so the next request of this code is executed
    // normally.
    if (--it->second.remaining == 0) sim->failures.erase(it);
    return true;
}

// Queued status words are used up first, one per transfer; once the queue is empty the fixed
// transferStatus applies to each further transfer. With 2 queued and transferStatus 0, the first
// transfer reports 2 and the following ones 0.
uint32_t NextTransferStatus(SimDriver *sim) {
    if (sim->transferStatusQueue.empty()) return sim->transferStatus;
    uint32_t bits = sim->transferStatusQueue.front();
    sim->transferStatusQueue.pop_front();
    return bits;
}

// Word access: BitLength/8 bytes (at most the 4-byte buffer) between the
// word buffer and memory. Fails with -1 on a missing or oversized buffer.
int32_t ExecuteWordAccess(SimDriver *sim, bool write, const DriverRequest &r) {
    // Bits below a whole byte are dropped: 16 bits give 2 bytes, while 7 bits give 0 and the
    // access fails.
    uint32_t bytes = r.BitLength / 8;
    if (r.DataPtr == nullptr || bytes == 0 || bytes > 4) return -1;
    // AuxValue is added after the address has been scaled, so it is a byte offset. For Kelvo,
    // address 0x100 with AuxValue 2 reaches byte 0x202.
    uint32_t at = RequestByteAddress(SimFamily(sim), r.TargetAddr) + r.AuxValue;
    if (write) {
        SimPokeBytes(sim, at, r.DataPtr, bytes);
    } else {
        SimPeekBytes(sim, at, r.DataPtr, bytes);
    }
    return 0;
}

// Transfer: the data bytes into memory at the target buffer, and for a
// partial transfer the byte count at trg_count_addr as one target word of
// the family's access size in the target's byte order (what the target
// program reads there). The Status bits go back into the block.
int32_t ExecuteTransfer(SimDriver *sim, DriverRequest *r) {
    uint32_t bytes = r->BitLength / 8;
    // A transfer of no bytes may have a null DataPtr: the poke below then copies nothing, and a
    // partial transfer still stores its count of 0.
    if (bytes != 0 && r->DataPtr == nullptr) return -1;
    uint32_t family = SimFamily(sim);
    SimPokeBytes(sim, RequestByteAddress(family, r->TargetAddr), r->DataPtr, bytes);
    if (r->PartialFlag != 0) {
        uint8_t word[4] = {0, 0, 0, 0};
        uint32_t width = AccessSizeOf(family);
        // For example, 48 bytes on a big-endian target with 2-byte access are stored as 00 30. A
        // 2-byte word keeps only the low 16 bits of the count.
        PutField(word, width, bytes, SimEndian(sim));
        SimPokeBytes(sim, RequestByteAddress(family, r->AuxValue), word, width);
    }
    return 0;
}

// Command: reads the argument block; command 0 with a 20-byte output gets the
// link status in word 0; other commands get their scripted answer, if any.
int32_t ExecuteCommand(SimDriver *sim, const DriverRequest &r) {
    if (r.DataPtr == nullptr) return -1;
    KOBU_CommandArgs args;
    // Copied into a local block because DataPtr is only a byte pointer; memcpy avoids assumptions
    // about its alignment.
    std::memcpy(&args, r.DataPtr, sizeof args);
    int32_t command = static_cast<int32_t>(static_cast<uint32_t>(args.command));
    uint32_t outLength = static_cast<uint32_t>(args.outputLength);
    void *output = reinterpret_cast<void *>(args.output);
    // The length must be exactly 20. Command 0 with another output length falls through to the
    // scripted answers below.
    if (command == 0 && outLength == 20 && output != nullptr) {
        // Only the first 4 output bytes are written, in host byte order. With answerLinkStatus off
        // the command still returns 0 but leaves the output untouched, so the caller sees whatever
        // it put there beforehand.
        if (sim->answerLinkStatus) std::memcpy(output, &sim->linkStatus, 4);
        return 0;
    }
    auto it = sim->commandAnswers.find(command);
    if (it != sim->commandAnswers.end() && output != nullptr && !it->second.empty()) {
        // The copy is limited by both sides: an 8-byte answer into a 4-byte output gives its first
        // 4 bytes, and a 4-byte answer into an 8-byte output leaves the last 4 as they were.
        std::memcpy(output, it->second.data(), std::min<size_t>(it->second.size(), outLength));
    }
    return 0;
}

int32_t Execute(SimDriver *sim, int32_t code, DriverRequest *r) {
    switch (code) {
    case KOBU_REQ_TUVIK_READ_WORD:
    case KOBU_REQ_READ_WORD:
        return ExecuteWordAccess(sim, false, *r);
    case KOBU_REQ_TUVIK_WRITE_WORD:
    case KOBU_REQ_WRITE_WORD:
        return ExecuteWordAccess(sim, true, *r);
    case KOBU_REQ_TRANSFER:
        return ExecuteTransfer(sim, r);
    case KOBU_REQ_SET_FLOW:
        // Status is an input here: 0 pauses the flow and other values resume it. The counters
        // count requests, not changes of state, so two pauses in a row add 2 to pauseCount.
        sim->flowPaused = (r->Status == 0);
        if (sim->flowPaused) {
            ++sim->pauseCount;
        } else {
            ++sim->resumeCount;
        }
        return 0;
    case KOBU_REQ_RESTART_LINK:
        ++sim->linkRestarts;
        return 0;
    case KOBU_REQ_COMMAND:
        return ExecuteCommand(sim, *r);
    default:
        return -1;  // a request this driver does not know
    }
}

// Looking up a page creates it, filled with zeros on first use. Only writes come through here;
// SimPeekBytes searches without inserting, so reading does not make the map grow.
uint8_t *PageFor(SimDriver *sim, uint32_t page) {
    std::vector<uint8_t> &bytes = sim->pages[page];
    if (bytes.empty()) bytes.assign(kPageSize, 0);
    return bytes.data();
}

}  // namespace

// ---- configuration and lifetime ----------------------------------------------

SimConfig SimConfigFor(uint32_t family, uint32_t endian, uint32_t dvrType) {
    SimConfig c{};
    // Form 3 is the record that carries the family and driver type. SimFamily and SimCurrentLayout
    // trust the config only for this form before registration.
    c.form = 3;
    c.ProcType = static_cast<int32_t>(family);
    c.Endian = static_cast<int32_t>(endian);
    c.DvrType = static_cast<int32_t>(dvrType);
    c.withFetch = true;
    c.withRelease = true;
    return c;
}

// The link status starts as 1 and is answered, so a status query gets a reply without any
// scripting. The hpid pointer is kept for later calls and must stay valid while they are made.
SimDriver *SimCreate(HpidRecord *hpid, const SimConfig &config) {
    SimDriver *sim = new SimDriver{};
    sim->hpid = hpid;
    sim->config = config;
    sim->answerLinkStatus = true;
    sim->linkStatus = 1;
    return sim;
}

// The registration record holds this object's address as callback context and nothing here
// unregisters it, so call SimUnregister first if the driver is registered.
void SimDestroy(SimDriver *sim) { delete sim; }

uint32_t SimProcID(const SimDriver *sim) {
    return sim->hpid == nullptr ? 0 : static_cast<uint32_t>(sim->hpid->ProcID);
}

// ---- registration ----------------------------------------------------------------

std::vector<uintptr_t> SimRecord(const SimDriver *sim) {
    // The form decides the record's length: 2 words for form 0, 7 for form 1, 8 for form 2 and 10
    // otherwise. Form 0 is the only one that does not begin with its own number.
    const SimConfig &c = sim->config;
    uintptr_t callback = reinterpret_cast<uintptr_t>(&SimRequestCallback);
    uintptr_t context = reinterpret_cast<uintptr_t>(sim);
    if (c.form == 0) return {callback, context};
    // A callback that is switched off is passed as 0, which keeps the later words at their fixed
    // positions.
    uintptr_t fetch = c.withFetch ? reinterpret_cast<uintptr_t>(&SimFetchCompletion) : 0;
    uintptr_t release = c.withRelease ? reinterpret_cast<uintptr_t>(&SimReleaseCompletion) : 0;
    if (c.form == 1 || c.form == 2) {
        std::vector<uintptr_t> r = {c.form, callback, context, c.CpuId, c.EndianFlag, fetch, release};
        if (c.form == 2) r.push_back(c.Word7);
        return r;
    }
    // Version 3 (or any other word 0 a test asks for): signed numbers zero-extended.
    return {c.form,
            callback,
            context,
            static_cast<uint32_t>(c.ProcType),
            static_cast<uint32_t>(c.Endian),
            fetch,
            release,
            static_cast<uint32_t>(c.DvrType),
            reinterpret_cast<uintptr_t>(c.BoardName),
            reinterpret_cast<uintptr_t>(c.CpuName)};
}

ProcInstance *SimRegisterRecord(SimDriver *sim, const uintptr_t *record) {
    // The instance is stored only after Register returns. Requests made from inside that call
    // still take family and layout from the earlier state, normally the config; afterwards they
    // come from the instance.
    sim->instance = sim->hpid->Register(record, SimProcID(sim));
    return sim->instance;
}

ProcInstance *SimRegister(SimDriver *sim) {
    // The vector keeps the record's words alive only until this function returns.
    std::vector<uintptr_t> record = SimRecord(sim);
    return SimRegisterRecord(sim, record.data());
}

uintptr_t SimUnregister(SimDriver *sim) {
    uintptr_t result = sim->hpid->Unregister(SimProcID(sim));
    // Cleared whatever the result, so that SimFamily and SimCurrentLayout do not read through an
    // instance that has been unregistered; both fall back to the config.
    sim->instance = nullptr;
    return result;
}

// ---- callbacks -----------------------------------------------------------------------

int32_t SimRequestCallback(int32_t code, DriverRequest *request, void *DriverContext) {
    SimDriver *sim = SimOf(DriverContext);
    if (sim == nullptr || request == nullptr) return -1;
    // Past the log limit requests are still executed, only not logged.
    bool logged = sim->requestLogLimit == 0 || sim->requests.size() < sim->requestLogLimit;
    // The entry is made before execution. For a read it therefore holds the buffer's old contents,
    // and for a transfer the Status that came in rather than the one reported back.
    if (logged) {
        SimRequest entry{};
        entry.code = code;
        entry.block = *request;
        CopyRequestBuffers(code, *request, &entry);
        sim->requests.push_back(std::move(entry));
    }
    // An index is kept rather than a reference because the hook below may cause further requests
    // that append to the log. It is used only when this request was logged.
    size_t index = sim->requests.size() - 1;
    // The hook runs after logging and before any effect, so it sees memory and counters as they
    // were before this request.
    if (sim->duringRequest) sim->duringRequest(code);

    if (code == KOBU_REQ_COMMAND && sim->throwOnNextCommand) {
        // Cleared before throwing, so the fault happens once. The result is logged here because
        // the exception skips the normal store at the end; the command is not executed and a
        // scripted failure for it stays pending.
        sim->throwOnNextCommand = false;
        if (logged) sim->requests[index].result = -1;
        throw std::runtime_error("simulated driver fault in a command");
    }
    int32_t result = 0;
    // A scripted failure replaces execution, so memory, counters and output buffers stay
    // unchanged. A failed transfer still reports a status and uses up one queued entry, just as a
    // successful one does.
    if (TakeFailure(sim, code, &result)) {
        if (code == KOBU_REQ_TRANSFER) request->Status = NextTransferStatus(sim);
    } else {
        result = Execute(sim, code, request);
        if (code == KOBU_REQ_TRANSFER) request->Status = NextTransferStatus(sim);
    }
    if (logged) sim->requests[index].result = result;
    return result;
}

uintptr_t SimFetchCompletion(int32_t a, int32_t b, void *DriverContext) {
    SimDriver *sim = SimOf(DriverContext);
    if (sim == nullptr) return 0;
    uintptr_t handle = 0;
    if (!sim->completions.empty()) {
        handle = sim->completions.front();
        sim->completions.pop_front();
    }
    sim->completionCalls.push_back({false, a, b, handle});
    if (sim->duringCompletion) sim->duringCompletion(false);
    return handle;
}

int32_t SimReleaseCompletion(uintptr_t handle, void *DriverContext) {
    SimDriver *sim = SimOf(DriverContext);
    if (sim == nullptr) return -1;
    sim->completionCalls.push_back({true, 0, 0, handle});
    if (sim->duringCompletion) sim->duringCompletion(true);
    return 0;
}

// ---- scripting ----------------------------------------------------------------------

void SimFailNext(SimDriver *sim, int32_t code, uint32_t count, int32_t result) {
    if (count == 0) {
        sim->failures.erase(code);
        return;
    }
    // A new script replaces the pending one for this code instead of adding to it: asking for 3
    // failures and then 1 leaves 1.
    sim->failures[code] = {count, result};
}

void SimThrowOnNextCommand(SimDriver *sim) { sim->throwOnNextCommand = true; }
void SimSetTransferStatus(SimDriver *sim, uint32_t bits) { sim->transferStatus = bits; }
void SimQueueTransferStatus(SimDriver *sim, uint32_t bits) { sim->transferStatusQueue.push_back(bits); }

void SimSetLinkStatus(SimDriver *sim, uint32_t status, bool answer) {
    // Passing answer as false makes status queries succeed without writing their output, which
    // differs from answering with status 0.
    sim->linkStatus = status;
    sim->answerLinkStatus = answer;
}

void SimSetCommandAnswer(SimDriver *sim, int32_t command, const std::vector<uint8_t> &bytes) {
    sim->commandAnswers[command] = bytes;
}

void SimQueueCompletion(SimDriver *sim, uintptr_t handle) { sim->completions.push_back(handle); }

// ---- request log -----------------------------------------------------------------------

size_t SimCount(const SimDriver *sim, int32_t code) {
    return static_cast<size_t>(std::count_if(sim->requests.begin(), sim->requests.end(),
                                             [code](const SimRequest &r) { return r.code == code; }));
}

// Searches from the newest entry backwards and returns null when the code is not in the log. The
// pointer refers into the log itself, so use it before further requests or SimClearLog change the
// log.
const SimRequest *SimLastRequest(const SimDriver *sim, int32_t code) {
    for (auto it = sim->requests.rbegin(); it != sim->requests.rend(); ++it) {
        if (it->code == code) return &*it;
    }
    return nullptr;
}

std::vector<SimRequest> SimRequestsOf(const SimDriver *sim, int32_t code) {
    std::vector<SimRequest> out;
    for (const SimRequest &r : sim->requests) {
        if (r.code == code) out.push_back(r);
    }
    return out;
}

// Empties only the two logs, which also makes room again under requestLogLimit. Scripts, target
// memory and the pause, resume and restart counters are kept.
void SimClearLog(SimDriver *sim) {
    sim->requests.clear();
    sim->completionCalls.clear();
}

// ---- target memory ----------------------------------------------------------------------

uint32_t SimFamily(const SimDriver *sim) {
    // The registered instance has priority, since its family may differ from what the config asked
    // for. Without one, only a form 3 config with a family from 0 to 4 counts; otherwise Zorin is
    // assumed.
    if (sim->instance != nullptr) return sim->instance->ProcType;
    if (sim->config.form == 3 && sim->config.ProcType >= 0 && sim->config.ProcType <= 4) {
        return static_cast<uint32_t>(sim->config.ProcType);
    }
    return kZorin;
}

uint32_t SimEndian(const SimDriver *sim) { return SimCurrentLayout(sim).Endian; }

// Bytes per target address, used for addresses as the target program knows them. Tuvik counts 2
// here although RequestByteAddress leaves it alone: target address 0x100 is byte 0x200, and a
// Tuvik request already carries 0x200.
uint32_t SimAddrUnit(uint32_t family) {
    return (family == kKelvo || family == kTuvik || family == kPloen) ? 2 : 1;
}

uint32_t SimByteAddress(const SimDriver *sim, uint32_t targetAddr) {
    return targetAddr * SimAddrUnit(SimFamily(sim));
}

void SimPokeBytes(SimDriver *sim, uint32_t byteAddr, const void *bytes, size_t len) {
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    while (len > 0) {
        uint32_t offset = byteAddr & (kPageSize - 1);
        // Each round stops at the page end. Four bytes at 0x1FFE go as 2 bytes to the end of page
        // 1 and 2 to the start of page 2.
        size_t n = std::min<size_t>(len, kPageSize - offset);
        std::memcpy(PageFor(sim, byteAddr >> kPageBits) + offset, src, n);
        src += n;
        len -= n;
        byteAddr += static_cast<uint32_t>(n);  // wraps at the top of the 32-bit space
    }
}

void SimPeekBytes(const SimDriver *sim, uint32_t byteAddr, void *out, size_t len) {
    uint8_t *dst = static_cast<uint8_t *>(out);
    while (len > 0) {
        uint32_t offset = byteAddr & (kPageSize - 1);
        size_t n = std::min<size_t>(len, kPageSize - offset);
        auto it = sim->pages.find(byteAddr >> kPageBits);
        // A page that was not written reads as zeros, the same contents it would get when first
        // created.
        if (it == sim->pages.end()) {
            std::memset(dst, 0, n);
        } else {
            std::memcpy(dst, it->second.data() + offset, n);
        }
        dst += n;
        len -= n;
        byteAddr += static_cast<uint32_t>(n);
    }
}

std::vector<uint8_t> SimPeekBytes(const SimDriver *sim, uint32_t byteAddr, size_t len) {
    std::vector<uint8_t> out(len);
    SimPeekBytes(sim, byteAddr, out.data(), len);
    return out;
}

// The 16-bit and 32-bit helpers take byte addresses, so target addresses must go through
// SimByteAddress first. They store in the current target byte order, which registering or
// unregistering may change.
void SimPoke16(SimDriver *sim, uint32_t byteAddr, uint16_t value) {
    uint8_t b[2];
    PutField(b, 2, value, SimEndian(sim));
    SimPokeBytes(sim, byteAddr, b, 2);
}

void SimPoke32(SimDriver *sim, uint32_t byteAddr, uint32_t value) {
    uint8_t b[4];
    PutField(b, 4, value, SimEndian(sim));
    SimPokeBytes(sim, byteAddr, b, 4);
}

uint16_t SimPeek16(const SimDriver *sim, uint32_t byteAddr) {
    uint8_t b[2];
    SimPeekBytes(sim, byteAddr, b, 2);
    return static_cast<uint16_t>(GetField(b, 2, SimEndian(sim)));
}

uint32_t SimPeek32(const SimDriver *sim, uint32_t byteAddr) {
    uint8_t b[4];
    SimPeekBytes(sim, byteAddr, b, 4);
    return GetField(b, 4, SimEndian(sim));
}

// ---- layouts ------------------------------------------------------------------------------

SimLayout SimLayoutFor(uint32_t family, uint32_t endian, uint32_t dvrType) {
    // The tables are indexed by family number, and a number above 4 uses the Zorin column. The
    // columns belong together: address, size and notify widths must add up, with padding, to the
    // read request size.
    static const uint32_t kWordSize[5] = {4, 2, 4, 4, 4};
    static const uint32_t kAccessSize[5] = {4, 2, 4, 2, 4};
    static const uint32_t kAddrUnit[5] = {1, 2, 1, 2, 2};
    static const uint32_t kReadReqSize[5] = {16, 12, 16, 16, 16};
    static const uint32_t kAddrWidth[5] = {4, 2, 4, 4, 4};
    static const uint32_t kCountWidth[5] = {4, 2, 4, 2, 2};
    static const uint32_t kSizeWidth[5] = {4, 2, 4, 4, 4};
    uint32_t f = family <= 4 ? family : kZorin;
    SimLayout l{};
    l.ProcType = f;
    // Kelvo and Tuvik are big-endian whatever the caller asks for; the other families follow the
    // argument.
    l.Endian = (f == kKelvo || f == kTuvik) ? 1 : endian;
    // Tuvik and Ploen data follow the target order, so neither reversal applies to them. For the
    // other families DataEndian is 0, and messages are reversed whenever Endian is not 0.
    l.DataEndian = (f == kTuvik || f == kPloen) ? l.Endian : 0;
    l.WordSize = kWordSize[f];
    l.AddrUnit = kAddrUnit[f];
    l.AccessSize = kAccessSize[f];
    l.CountWidth = kCountWidth[f];
    l.AddrWidth = kAddrWidth[f];
    l.SizeWidth = kSizeWidth[f];
    l.NotifyWidth = 4;
    l.ReadReqSize = kReadReqSize[f];
    l.PlainHeader = 0;
    // This must come after the family rules because it overrides them. With DataEndian forced to
    // 0, a big-endian Tuvik or Ploen is reversed after all, and PlainHeader makes Kelvo use the
    // common 8-byte header.
    if (dvrType == KOBU_DRIVER_WENDRA) {
        l.PlainHeader = 1;
        l.DataEndian = 0;
    }
    return l;
}

// Returns a copy of the fields, so the layout remains usable after the instance has been
// unregistered.
SimLayout SimLayoutOf(const ProcInstance *p) {
    SimLayout l{};
    l.ProcType = p->ProcType;
    l.Endian = p->Endian;
    l.DataEndian = p->DataEndian;
    l.WordSize = p->WordSize;
    l.AddrUnit = p->AddrUnit;
    l.AccessSize = p->AccessSize;
    l.CountWidth = p->CountWidth;
    l.AddrWidth = p->AddrWidth;
    l.SizeWidth = p->SizeWidth;
    l.NotifyWidth = p->NotifyWidth;
    l.ReadReqSize = p->ReadReqSize;
    l.PlainHeader = p->PlainHeader;
    return l;
}

// Builders and memory helpers go through this function so that they agree with the server's view
// once registered. Forms other than 3 give a little-endian Zorin layout until then.
SimLayout SimCurrentLayout(const SimDriver *sim) {
    if (sim->instance != nullptr) return SimLayoutOf(sim->instance);
    const SimConfig &c = sim->config;
    if (c.form == 3) {
        return SimLayoutFor(SimFamily(sim), static_cast<uint32_t>(c.Endian), static_cast<uint32_t>(c.DvrType));
    }
    return SimLayoutFor(kZorin, 0, 0);
}

// ---- message builders ------------------------------------------------------------------------

std::vector<uint8_t> SimReadRequestBody(const SimLayout &l, uint32_t chan, uint32_t tbuffer, uint32_t bsizeUnits,
                                        uint32_t notify) {
    // Padding aligns the notify field to its own width. With 2-byte addresses and size the fields
    // take 6 bytes, 6 % 4 = 2 bytes are added, and notify sits at 8 for a 12-byte body. With
    // 4-byte fields nothing is added and the body has 16 bytes. Adding the remainder itself works
    // because it is 0 or 2 for these widths.
    uint32_t pad = l.NotifyWidth == 0 ? 0 : (l.SizeWidth + 2 * l.AddrWidth) % l.NotifyWidth;
    uint32_t notifyAt = 2 * l.AddrWidth + l.SizeWidth + pad;
    std::vector<uint8_t> body(notifyAt + l.NotifyWidth, 0);
    PutField(&body[0], l.AddrWidth, chan, l.Endian);
    PutField(&body[l.AddrWidth], l.AddrWidth, tbuffer, l.Endian);
    PutField(&body[2 * l.AddrWidth], l.SizeWidth, bsizeUnits, l.Endian);
    PutField(&body[notifyAt], l.NotifyWidth, notify, l.Endian);
    return body;
}

std::vector<uint8_t> SimRawMessage(const SimLayout &l, uint32_t chan, const void *body, size_t len) {
    const uint8_t *src = static_cast<const uint8_t *>(body);
    std::vector<uint8_t> raw;
    if (l.ProcType == kKelvo && l.PlainHeader == 0) {
        // The driver's own 4-byte header; its count is in 16-bit words of these bytes.
        size_t size = 4 + RoundUp(len, 2);
        raw.assign(RoundUp(size, IntakeSwaps(l) ? l.WordSize : 1), 0);
        // The count includes the header: a 5-byte body is padded to 6, which makes 10 bytes and a
        // count of 5. Padding added only for the reversal is not counted.
        PutField(&raw[0], 2, static_cast<uint32_t>(size / 2), l.Endian);
        PutField(&raw[2], 2, chan, l.Endian);
        if (len != 0) std::memcpy(&raw[4], src, len);
    } else {
        uint32_t unit = l.AddrUnit == 0 ? 1 : l.AddrUnit;
        // The length is counted in address units, rounded up and including the 8-byte header. With
        // a unit of 2 and a 5-byte body, 13 bytes become 7 units or 14 bytes; a reversed layout
        // with WordSize 4 then pads the buffer to 16 while the count stays 7.
        size_t units = (8 + len + unit - 1) / unit;
        raw.assign(RoundUp(units * unit, IntakeSwaps(l) ? l.WordSize : 1), 0);
        PutField(&raw[0], l.CountWidth, static_cast<uint32_t>(units), l.Endian);
        // The channel is always at offset 4, so with a 2-byte count bytes 2 and 3 stay zero.
        PutField(&raw[4], l.AddrWidth, chan, l.Endian);
        if (len != 0) std::memcpy(&raw[8], src, len);
    }
    // The server reverses each WordSize unit of what it received (the Kelvo
    // reserve of 4 bytes keeps the units aligned); undo that in advance.
    if (IntakeSwaps(l)) ReverseUnits(raw.data(), raw.size(), l.WordSize);
    return raw;
}

std::vector<uint8_t> SimRawReadRequest(const SimLayout &l, uint32_t chan, uint32_t tbuffer, uint32_t bsizeUnits,
                                       uint32_t notify) {
    std::vector<uint8_t> body = SimReadRequestBody(l, chan, tbuffer, bsizeUnits, notify);
    // Read requests travel on channel 1; the channel that wants the data is a field inside the
    // body.
    return SimRawMessage(l, 1, body.data(), body.size());
}

std::vector<uint8_t> SimFramedMessage(const SimLayout &l, uint32_t ProcID, uint32_t chan, const void *body,
                                      size_t len) {
    std::vector<uint8_t> msg(RoundUp(8 + len, 4), 0);
    // The header is little-endian whatever the target's order, and only the body is reversed. The
    // size field leaves out the padding: a 5-byte body gives size 13 in a 16-byte buffer. It has
    // 16 bits, so len must not exceed 65527.
    PutField(&msg[0], 2, static_cast<uint32_t>(8 + len), 0);
    PutField(&msg[2], 2, ProcID, 0);
    PutField(&msg[4], 4, chan, 0);
    if (len != 0) std::memcpy(&msg[8], body, len);
    if (BodyPassSwaps(l)) ReverseUnits(&msg[8], msg.size() - 8, l.WordSize);
    return msg;
}

std::vector<uint8_t> SimFramedReadRequest(const SimLayout &l, uint32_t ProcID, uint32_t chan, uint32_t tbuffer,
                                          uint32_t bsizeUnits, uint32_t notify) {
    std::vector<uint8_t> body = SimReadRequestBody(l, chan, tbuffer, bsizeUnits, notify);
    return SimFramedMessage(l, ProcID, 1, body.data(), body.size());
}

// ---- delivery --------------------------------------------------------------------------------

int32_t SimSendRaw(SimDriver *sim, const std::vector<uint8_t> &raw, size_t pieceSize) {
    uint32_t pid = SimProcID(sim);
    MessageToken *tok = sim->hpid->Start_Message(static_cast<uint32_t>(raw.size()), nullptr, pid);
    // Without a token there is nothing to deliver to, so neither Data_Received nor End_Message is
    // called.
    if (tok == nullptr) return -1;
    // A pieceSize of 0 sends everything in one call. Otherwise 10 bytes with a pieceSize of 4
    // arrive as 4, 4 and 2, which exercises the server's reassembly.
    size_t step = pieceSize == 0 ? raw.size() : pieceSize;
    for (size_t at = 0; at < raw.size(); at += step) {
        size_t n = std::min(step, raw.size() - at);
        sim->hpid->Data_Received(raw.data() + at, static_cast<uint32_t>(n), tok, pid);
    }
    return sim->hpid->End_Message(tok, pid);
}

int32_t SimSendMessage(SimDriver *sim, uint32_t chan, const void *payload, size_t len, size_t pieceSize) {
    return SimSendRaw(sim, SimRawMessage(SimCurrentLayout(sim), chan, payload, len), pieceSize);
}

int32_t SimSendReadRequest(SimDriver *sim, uint32_t chan, uint32_t tbuffer, uint32_t bsizeUnits, uint32_t notify) {
    return SimSendRaw(sim, SimRawReadRequest(SimCurrentLayout(sim), chan, tbuffer, bsizeUnits, notify));
}

bool SimProcessBuffer(SimDriver *sim, const std::vector<uint8_t> &buffer) {
    (void)sim;
    // KOBU_Process_Buffer reverses message bodies in place, so it works on a copy and the caller
    // can use the same buffer again.
    std::vector<uint8_t> copy(buffer);
    copy.reserve(4);  // a non-null address also for an empty buffer
    return KOBU_Process_Buffer(copy.data(), static_cast<uint32_t>(copy.size()));
}

int32_t SimPoll(SimDriver *sim) { return sim->hpid->Process_Data_Queue(SimProcID(sim)); }

int32_t SimConnectLink(SimDriver *sim) {
    // The output length is passed by address; 0 together with the null output pointer says that no
    // answer is expected.
    uint32_t noOutput = 0;
    return KOBU_Command(sim->hpid, 1, nullptr, 0, nullptr, &noOutput);
}

// ---- mailbox ------------------------------------------------------------------------------------

int32_t SimEnableMailbox(SimDriver *sim, uint32_t msgPtrAddr, uint32_t flagAddr, uint32_t chanWordAddr) {
    // The three addresses are target addresses, not byte addresses, and are kept even if the
    // command fails. The other mailbox functions depend on them, so call this one first.
    sim->MsgPtrAddr = msgPtrAddr;
    sim->FlagAddr = flagAddr;
    sim->ChanWordAddr = chanWordAddr;
    uint32_t words[3] = {msgPtrAddr, flagAddr, chanWordAddr};
    uint32_t noOutput = 0;
    return KOBU_Command(sim->hpid, 6, words, sizeof words, nullptr, &noOutput);
}

void SimMailboxPlace(SimDriver *sim, uint32_t slotAddr, uint32_t chan, const void *body, size_t len) {
    SimLayout l = SimCurrentLayout(sim);
    uint32_t base = SimByteAddress(sim, slotAddr);
    // The size word counts the 8-byte header and the unpadded body, while the bytes stored below
    // are padded to a multiple of 4.
    SimPoke32(sim, base, static_cast<uint32_t>(8 + len));
    SimPoke32(sim, base + 4, chan);
    // The server copies the body word by word (converting the words of a read
    // request), then KOBU_Process_Buffer runs its body pass; store the bytes
    // that come out of both as body.
    std::vector<uint8_t> bytes(RoundUp(len, 4), 0);
    if (len != 0) std::memcpy(bytes.data(), body, len);
    if (BodyPassSwaps(l)) ReverseUnits(bytes.data(), bytes.size(), l.WordSize);
    // Only channel 1 bodies get the server's word conversion. With WordSize 4 this cancels the
    // reversal above; with WordSize 2, body 01 02 03 04 becomes 02 01 04 03 and is then stored as
    // 03 04 01 02.
    if (chan == 1 && l.Endian != 0) ReverseUnits(bytes.data(), bytes.size(), 4);
    SimPokeBytes(sim, base + 8, bytes.data(), bytes.size());
    // The pointer is written last, so it names the slot only once header and body are in place. It
    // holds the slot's target address, not the scaled byte address.
    SimPoke32(sim, SimByteAddress(sim, sim->MsgPtrAddr), slotAddr);
}

void SimMailboxPlaceReadRequest(SimDriver *sim, uint32_t slotAddr, uint32_t chan, uint32_t tbuffer,
                                uint32_t bsizeUnits, uint32_t notify) {
    std::vector<uint8_t> body = SimReadRequestBody(SimCurrentLayout(sim), chan, tbuffer, bsizeUnits, notify);
    // As with the other read request builders, the slot's channel word is 1 and chan goes into the
    // body.
    SimMailboxPlace(sim, slotAddr, 1, body.data(), body.size());
}

uint32_t SimMailboxPointer(const SimDriver *sim) { return SimPeek32(sim, SimByteAddress(sim, sim->MsgPtrAddr)); }
uint32_t SimMailboxFlag(const SimDriver *sim) { return SimPeek32(sim, SimByteAddress(sim, sim->FlagAddr)); }
uint32_t SimMailboxChannel(const SimDriver *sim) { return SimPeek32(sim, SimByteAddress(sim, sim->ChanWordAddr)); }
// Plays the target program accepting a message by setting the flag word back to 0; the pointer and
// channel words are left as they are.
void SimMailboxTake(SimDriver *sim) { SimPoke32(sim, SimByteAddress(sim, sim->FlagAddr), 0); }
