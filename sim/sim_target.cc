// sim_target.cc - the scripted target program on top of the simulated driver:
// data streams, read requests, transfer checks, and the mailbox side.
#include "sim_target.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// Plays the target's side of the link one step at a time against simulated memory. SimTargetStep
// drives it: arrived transfers are checked, new read requests and due data messages go out, the
// server is polled, and what the poll delivered is checked too. Outgoing traffic goes straight to
// the driver's intake or, in mailbox mode, through mailboxQueue, which FillMailbox empties one
// slot at a time. Payloads and expected host bytes are computed from processor, channel and
// position, so nothing sent has to be stored for comparison. Create, then attach, must come before
// the first step.
constexpr uint32_t kMailboxPtrByte = 0x40;
constexpr uint32_t kMailboxFlagByte = 0x44;
constexpr uint32_t kMailboxChanByte = 0x48;
constexpr uint32_t kInputRecordByte = 0x1000;
constexpr uint32_t kOutputRecordByte = 0x2000;
constexpr uint32_t kRecordStride = 0x10;
constexpr uint32_t kSlotByte = 0x4000;
constexpr uint32_t kBufferByte = 0x10000;   // Kelvo addresses 16-bit units: keep below 128 KB
// Equals kSimTargetMaxRead, so a full-size request just fits its own buffer; buffer 15 ends at
// 0x20000, exactly 128 KB.
constexpr uint32_t kBufferStride = 0x1000;
constexpr double kBurstLimit = 64.0;     // messages a channel may owe at once
constexpr uint8_t kPoison = 0xA5;        // fills a receive buffer before each request

// Deterministic hash with wrapping 32-bit arithmetic; the argument order matters. Message lengths
// and the expected host stream both derive from it, so changing a constant changes what both ends
// must agree on.
uint32_t Mix(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

uint32_t Unit(const SimTarget *t) { return SimAddrUnit(t->config.family); }
// Also the offset of the count word within an output record, since the enable word before it has
// this width: byte 2 for Kelvo and Tuvik, byte 4 otherwise.
uint32_t AccessSize(uint32_t family) {
    return (family == KOBU_FAMILY_KELVO || family == KOBU_FAMILY_TUVIK) ? 2 : 4;
}
uint32_t ByteOf(const SimTarget *t, uint32_t targetAddr) { return targetAddr * Unit(t); }

// The target reads a word of its own memory the way its program would: the
// family's access width in its byte order.
uint32_t ReadOwnWord(const SimTarget *t, uint32_t byteAddr) {
    return AccessSize(t->config.family) == 2 ? SimPeek16(t->sim, byteAddr) : SimPeek32(t->sim, byteAddr);
}
// Zero reads the same in either byte order, so only the width has to follow the family.
void ClearOwnWord(SimTarget *t, uint32_t byteAddr) {
    const uint8_t zero[4] = {0, 0, 0, 0};
    SimPokeBytes(t->sim, byteAddr, zero, AccessSize(t->config.family));
}

bool ChannelEnabled(const SimTarget *t, const SimTargetInput &in) {
    return ReadOwnWord(t, ByteOf(t, in.address)) != 0;
}

SimTargetOutput *OutputAt(SimTarget *t, uint32_t address) {
    for (SimTargetOutput &o : t->outputs) {
        if (o.address == address) return &o;
    }
    return nullptr;
}

// A transfer for the output at `address` arrived with completion value
// `notify`; partialFlag is the driver's view of it (-1 when unknown, on the
// mailbox path). Checks the notify value, the count word and every byte.
void TakeTransfer(SimTarget *t, uint32_t address, uint32_t notify, int32_t partialFlag) {
    SimTargetOutput *o = OutputAt(t, address);
    // An answered request clears waiting, so a second transfer for it is counted here as stray and
    // leaves the channel's stream position alone.
    if (o == nullptr || !o->waiting) {
        ++t->strayTransfers;
        return;
    }
    // Failures gather in one flag, so a transfer adds at most one mismatch however many checks it
    // fails.
    bool bad = (notify != o->notify);
    uint32_t count = ReadOwnWord(t, ByteOf(t, o->address) + AccessSize(t->config.family));
    // SendReadRequests zeroed this word, so any non-zero value came with the transfer and is its
    // length in bytes. With 256 requested, a count of 100 means 100 bytes; 0 means all 256.
    bool partial = count != 0;
    if (partialFlag >= 0 && (partialFlag != 0) != partial) bad = true;
    uint32_t n = partial ? count : o->requested;
    // The clamp keeps an excessive count from reading past the requested part of the buffer and
    // from moving the stream offset too far.
    if (n > o->requested) {
        bad = true;
        n = o->requested;
    }
    std::vector<uint8_t> arrived = SimPeekBytes(t->sim, ByteOf(t, o->buffer), n);
    if (o->acceptAny) {
        // Back to host order (the unit reversal is its own inverse) for the CRC.
        std::vector<uint8_t> host = SimTargetDeliveredBytes(t, arrived.data(), n);
        o->crc = SimTargetCrc32(o->crc, host.data(), host.size());
    } else {
        std::vector<uint8_t> host(n);
        // The position in the vector, not the channel address, selects the stream, so the host
        // side must number its output channels the same way.
        uint32_t index = static_cast<uint32_t>(o - t->outputs.data());
        SimTargetHostStream(SimTargetProcID(t), index, o->received, host.data(), n);
        if (arrived != SimTargetDeliveredBytes(t, host.data(), n)) bad = true;
    }
    if (bad) ++o->mismatches;
    // Advances after a mismatch too, so one transfer with wrong bytes but the right length does
    // not make the following ones fail.
    o->received += n;
    ++o->transfers;
    if (partial) ++o->partials;
    o->waiting = false;
}

// Driver path: the transfers (request 57) the driver executed since the last
// look; mailbox path: the flag word. The request log is emptied either way so
// that it does not grow over a long run.
void TakeTransfers(SimTarget *t) {
    if (t->config.mailbox) {
        uint32_t flag = SimMailboxFlag(t->sim);
        // The flag word carries the notify value itself, which works because SendReadRequests
        // never produces zero.
        if (flag != 0) {
            TakeTransfer(t, SimMailboxChannel(t->sim), flag, -1);
            SimMailboxTake(t->sim);
        }
    } else {
        bool kelvo = t->config.family == KOBU_FAMILY_KELVO;
        for (const SimRequest &r : t->sim->requests) {
            if (r.code != KOBU_REQ_TRANSFER || r.result != 0) continue;
            uint32_t notify = r.block.NotifyFunc;
            // For example, 0x01000005 is logged as 0x00050100 and the exchange restores it.
            if (kelvo) notify = (notify << 16) | (notify >> 16);  // the server exchanges the halves for Kelvo
            TakeTransfer(t, r.block.NotifyParam, notify, static_cast<int32_t>(r.block.PartialFlag));
        }
    }
    // Also keeps the second call within a step from taking the same transfers again and counting
    // them as stray.
    SimClearLog(t->sim);
}

void SendReadRequests(SimTarget *t) {
    const uint32_t unit = Unit(t);
    for (size_t j = 0; j < t->outputs.size(); ++j) {
        SimTargetOutput &o = t->outputs[j];
        if (o.waiting) continue;
        // The count word tells a partial transfer from a whole one; the buffer
        // is poisoned so that bytes never delivered cannot pass the check.
        ClearOwnWord(t, ByteOf(t, o.address) + AccessSize(t->config.family));
        std::vector<uint8_t> poison(t->config.readSize, kPoison);
        SimPokeBytes(t->sim, ByteOf(t, o.buffer), poison.data(), poison.size());
        // Output index plus one in the top byte, request number in the low 24 bits: the first
        // request of output 0 is 0x01000001. The top byte is at least 1, so the value stays
        // non-zero when the number wraps.
        uint32_t notify = (static_cast<uint32_t>(j + 1) << 24) | ((o.requests + 1) & 0xFFFFFFu);
        o.waiting = true;
        // In mailbox mode FillMailbox reads these fields only when it places the request, so they
        // must stay unchanged until the answer arrives; the waiting test above ensures that.
        o.requested = t->config.readSize;
        o.notify = notify;
        if (t->config.mailbox) {
            SimTargetOutbound m{};
            m.request = true;
            m.output = static_cast<uint32_t>(j);
            t->mailboxQueue.push_front(std::move(m));  // requests go before queued data
        } else if (SimSendReadRequest(t->sim, o.address, o.buffer, t->config.readSize / unit, notify) != 0) {
            o.waiting = false;  // no token: try again at the next step
            ++t->refusedSends;
            continue;
        }
        ++o.requests;
    }
}

// Sends (or queues for the mailbox) the next message of input i; false when
// it cannot go now.
bool SendNextMessage(SimTarget *t, size_t i) {
    SimTargetInput &in = t->inputs[i];
    uint32_t proc = SimTargetProcID(t);
    uint32_t len = SimTargetPayloadLength(t->config, proc, static_cast<uint32_t>(i), in.sent);
    std::vector<uint8_t> payload(len);
    SimTargetPayload(proc, static_cast<uint32_t>(i), in.samples, payload.data(), len);
    if (t->config.mailbox) {
        // Bounds the queue when the host is slow: with 3 inputs and 1 output, data stops at 7
        // entries. Requests bypass this limit but have at most one entry per output.
        if (t->mailboxQueue.size() >= 2 * t->inputs.size() + t->outputs.size()) return false;
        SimTargetOutbound m{};
        m.chan = in.address;
        m.body = std::move(payload);
        t->mailboxQueue.push_back(std::move(m));
    } else if (SimSendMessage(t->sim, in.address, payload.data(), len) != 0) {
        ++t->refusedSends;
        return false;
    }
    ++in.sent;
    in.bytes += len;
    in.samples += len / 2;
    return true;
}

// The data messages due after dt microseconds, interleaved across channels.
void SendDataMessages(SimTarget *t, double dt) {
    std::vector<uint32_t> due(t->inputs.size(), 0);
    uint32_t most = 0;
    for (size_t i = 0; i < t->inputs.size(); ++i) {
        SimTargetInput &in = t->inputs[i];
        if (!ChannelEnabled(t, in)) {
            // Dropping the credit prevents a burst for the disabled time when the channel is
            // switched on again.
            in.credit = 0;
            continue;
        }
        // The fraction carries over: at 1000 messages per second, 2500 us add 2.5, so two messages
        // go now and 0.5 stays. Rate 0 sets the credit to exactly one message per step.
        in.credit = t->config.rate > 0 ? std::min(kBurstLimit, in.credit + t->config.rate * dt / 1e6) : 1.0;
        due[i] = static_cast<uint32_t>(in.credit);
        most = std::max(most, due[i]);
    }
    // The first channel served rotates, so that a mailbox that takes only a
    // few messages per step does not always favour the same channel.
    const size_t count = t->inputs.size();
    const size_t first = count == 0 ? 0 : t->nextInput++ % count;
    // One message per channel and round: due counts of 2, 1, 0 starting at channel 0 are sent in
    // the order 0, 1, 0.
    for (uint32_t k = 0; k < most; ++k) {
        for (size_t n = 0; n < count; ++n) {
            size_t i = (first + n) % count;
            if (due[i] <= k) continue;
            if (!SendNextMessage(t, i)) {
                // Ends this channel's turns for the current step only; its credit is kept, so the
                // messages remain due.
                due[i] = 0;
                continue;
            }
            t->inputs[i].credit -= 1.0;
        }
    }
}

// Mailbox mode: places the next message once the host has taken the last one.
void FillMailbox(SimTarget *t) {
    // A non-zero pointer means the slot still holds a message the host has not taken, and writing
    // then would overwrite it.
    if (!t->config.mailbox || t->mailboxQueue.empty() || SimMailboxPointer(t->sim) != 0) return;
    SimTargetOutbound m = std::move(t->mailboxQueue.front());
    t->mailboxQueue.pop_front();
    uint32_t slot = kSlotByte / Unit(t);
    if (m.request) {
        const SimTargetOutput &o = t->outputs[m.output];
        SimMailboxPlaceReadRequest(t->sim, slot, o.address, o.buffer, o.requested / Unit(t), o.notify);
    } else {
        SimMailboxPlace(t->sim, slot, m.chan, m.body.data(), m.body.size());
    }
}

}  // namespace

// ---- configuration ------------------------------------------------------------------

SimTargetConfig SimTargetDefaults(uint32_t family, uint32_t endian, bool mailbox) {
    // Zero-initialising leaves both names null.
    SimTargetConfig c{};
    c.family = family;
    c.endian = endian;
    c.mailbox = mailbox;
    c.inputs = 3;
    c.outputs = 1;
    c.minSize = 16;
    c.maxSize = 512;
    c.rate = 1000;
    c.readSize = 256;
    return c;
}

const char *SimTargetConfigProblem(const SimTargetConfig &c) {
    if (c.family > KOBU_FAMILY_PLOEN) return "unknown processor family";
    if (c.endian > 1) return "byte order must be little (0) or big (1)";
    if (c.mailbox && c.family != KOBU_FAMILY_ZORIN && c.family != KOBU_FAMILY_MAVRA)
        return "mailbox mode needs 32-bit word accesses (Zorin or Mavra)";
    if (c.inputs > kSimTargetMaxInputs) return "too many target-to-host channels (at most 64)";
    if (c.outputs > kSimTargetMaxOutputs) return "too many host-to-target channels (at most 16)";
    // Rejecting maxSize below minSize also keeps the unsigned subtraction in
    // SimTargetPayloadLength from wrapping.
    if (c.minSize < 4 || c.minSize % 4 != 0 || c.maxSize % 4 != 0 || c.maxSize < c.minSize ||
        c.maxSize > kSimTargetMaxPayload)
        return "message sizes must be multiples of 4 from 4 to 16384, smallest first";
    if (c.readSize < 4 || c.readSize % 4 != 0 || c.readSize > kSimTargetMaxRead)
        return "read size must be a multiple of 4 from 4 to 4096";
    // Written as a negation so that NaN, which fails every comparison, is refused as well.
    if (!(c.rate >= 0) || c.rate > 1e7) return "rate must be from 0 to 10000000 messages per second";
    return "";
}

// For Kelvo, channel 1 has its record at byte 0x1010 and therefore address 0x808.
uint32_t SimTargetInputAddress(uint32_t family, uint32_t i) {
    return (kInputRecordByte + kRecordStride * i) / SimAddrUnit(family);
}

uint32_t SimTargetOutputAddress(uint32_t family, uint32_t j) {
    return (kOutputRecordByte + kRecordStride * j) / SimAddrUnit(family);
}

// ---- lifetime ---------------------------------------------------------------------------

SimTarget *SimTargetCreate(HpidRecord *hpid, const SimTargetConfig &config) {
    // The config is checked here only; the stepping code relies on its limits without testing them
    // again.
    if (hpid == nullptr || *SimTargetConfigProblem(config) != '\0') return nullptr;
    SimConfig driver = SimConfigFor(config.family, config.endian, KOBU_DRIVER_NIMBO);
    driver.BoardName = config.boardName;
    driver.CpuName = config.cpuName;
    SimTarget *t = new SimTarget{};
    t->sim = SimCreate(hpid, driver);
    t->config = config;
    uint32_t unit = SimAddrUnit(config.family);
    for (uint32_t i = 0; i < config.inputs; ++i) {
        SimTargetInput in{};
        in.address = SimTargetInputAddress(config.family, i);
        t->inputs.push_back(in);
    }
    for (uint32_t j = 0; j < config.outputs; ++j) {
        SimTargetOutput o{};
        o.address = SimTargetOutputAddress(config.family, j);
        o.buffer = (kBufferByte + kBufferStride * j) / unit;
        t->outputs.push_back(o);
    }
    return t;
}

void SimTargetDestroy(SimTarget *target) {
    if (target == nullptr) return;
    SimDestroy(target->sim);
    delete target;
}

// The steps depend on each other in this order, and a failure does not undo the earlier ones;
// SimTargetDetach can still unregister afterwards. Clearing the log last keeps requests made while
// attaching out of the first step.
bool SimTargetAttach(SimTarget *t) {
    if (SimRegister(t->sim) == nullptr) return false;
    if (SimConnectLink(t->sim) != 0 || t->sim->instance->LinkReady != 1) return false;
    if (t->config.mailbox) {
        uint32_t unit = Unit(t);
        if (SimEnableMailbox(t->sim, kMailboxPtrByte / unit, kMailboxFlagByte / unit, kMailboxChanByte / unit) != 0)
            return false;
    }
    SimClearLog(t->sim);
    return true;
}

void SimTargetDetach(SimTarget *t) {
    // The test makes detaching harmless when registration never succeeded.
    if (t->sim->instance != nullptr) SimUnregister(t->sim);
}

void SimTargetSetStreaming(SimTarget *t, bool on) { t->streaming = on; }
void SimTargetSetReading(SimTarget *t, bool on) { t->reading = on; }

uint32_t SimTargetProcID(const SimTarget *t) { return SimProcID(t->sim); }

// An output out of range is ignored. The received count is not reset, so switching back to
// checking resumes at the current stream offset.
void SimTargetAcceptAnyBytes(SimTarget *t, uint32_t output, bool on) {
    if (output >= t->outputs.size()) return;
    t->outputs[output].acceptAny = on;
    t->outputs[output].crc = 0;
}

// ---- the cycle -------------------------------------------------------------------------------

int32_t SimTargetStep(SimTarget *t, uint64_t nowUs) {
    // The first step, or a clock that did not advance, gives zero elapsed time and so adds no
    // credit at a non-zero rate.
    double dt = (t->clockStarted && nowUs > t->lastUs) ? static_cast<double>(nowUs - t->lastUs) : 0.0;
    t->clockStarted = true;
    t->lastUs = nowUs;
    // Comes before sending so that a channel whose answer has arrived can issue its next request
    // in this same step.
    TakeTransfers(t);
    if (t->reading) SendReadRequests(t);
    // lastUs moves on even while this is skipped, so time spent paused or not streaming earns no
    // credit and causes no catch-up burst.
    if (t->streaming && !t->sim->flowPaused) SendDataMessages(t, dt);
    FillMailbox(t);
    int32_t rc = SimPoll(t->sim);
    if (rc != 0) ++t->pollFailures;
    TakeTransfers(t);
    // The poll may have emptied the slot, so a second message can be placed without waiting for
    // the next step.
    FillMailbox(t);
    return rc;
}

bool SimTargetIdle(const SimTarget *t) {
    // On the driver path, messages are handed over at once or refused, so none wait here.
    if (!t->config.mailbox) return true;
    return t->mailboxQueue.empty() && SimMailboxPointer(t->sim) == 0;
}

// ---- payloads ------------------------------------------------------------------------------------

uint32_t SimTargetPayloadLength(const SimTargetConfig &c, uint32_t proc, uint32_t input, uint32_t seq) {
    // The defaults 16 and 512 give 125 possible lengths: remainder 0 yields 16 bytes, remainder
    // 124 yields 512.
    uint32_t steps = (c.maxSize - c.minSize) / 4 + 1;
    return c.minSize + 4 * (Mix(Mix(proc, input), seq) % steps);
}

void SimTargetPayload(uint32_t proc, uint32_t input, uint64_t firstSample, uint8_t *out, uint32_t len) {
    // Period in samples; processor 1, input 1 gives 88, with amplitude 8500 and offset -1500, so
    // channels are easy to tell apart.
    const double period = 48.0 + 29.0 * input + 11.0 * (proc % 7);
    const double amplitude = 6000.0 + 2500.0 * (input % 4);
    const double offset = 1500.0 * static_cast<double>(proc % 5) - 3000.0;
    const double twoPi = 6.283185307179586;
    for (uint32_t k = 0; k + 1 < len; k += 2) {
        // The modulus keeps the sine argument small in long runs, at the price of a phase jump
        // every 1000003 samples.
        double x = twoPi * static_cast<double>((firstSample + k / 2) % 1000003u) / period;
        long v = std::lround(offset + amplitude * std::sin(x) + amplitude / 4 * std::sin(3 * x + proc));
        // The largest possible magnitude is 3000 + 13500 + 3375 = 19875, so the clamp only matters
        // if the constants above grow.
        uint16_t sample = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768L, 32767L)));
        out[k] = static_cast<uint8_t>(sample);
        out[k + 1] = static_cast<uint8_t>(sample >> 8);
    }
}

void SimTargetHostStream(uint32_t proc, uint32_t output, uint64_t offset, uint8_t *out, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) {
        uint64_t at = offset + k;
        // Each hash supplies four bytes chosen by absolute offset, so the stream is the same
        // however it is split: offset 6 is byte 2 of word 1. The second shift brings in offset
        // bits the 32-bit word index loses; 0x100 keeps outputs apart from input indices.
        uint32_t word = Mix(Mix(proc, output + 0x100), static_cast<uint32_t>(at >> 2) ^ static_cast<uint32_t>(at >> 34));
        out[k] = static_cast<uint8_t>(word >> (8 * (at & 3)));
    }
}

uint32_t SimTargetCrc32(uint32_t crc, const uint8_t *data, size_t len) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Inverting on entry and again on return lets the result of one call be passed as crc to the
    // next, giving the same value as a single call over all the bytes.
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<uint8_t> SimTargetDeliveredBytes(const SimTarget *t, const uint8_t *host, size_t len) {
    std::vector<uint8_t> out(host, host + len);
    SimLayout l = SimCurrentLayout(t->sim);
    // With 4-byte units, 01 02 03 04 becomes 04 03 02 01; applying it twice gives the input back,
    // which is why TakeTransfer can use it in both directions.
    if (l.Endian != l.DataEndian && l.WordSize >= 2) {
        for (size_t at = 0; at + l.WordSize <= len; at += l.WordSize)
            std::reverse(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + l.WordSize));
    }
    return out;
}
