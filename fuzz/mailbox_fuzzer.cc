// The mailbox intake and delivery with target memory and driver results
// chosen by the fuzzer: the three mailbox addresses, the pointer word, the
// message slot's length, channel and body, word accesses that fail, transfers
// queued from a host channel, and the target taking them or not.
#include "fuzz_world.h"

namespace {

// A read request in the slot the pointer word names gets its channel word
// bounded (see BoundReadRequestBody) just before the server reads it.
void BoundMailboxRequest(fuzz::Proc &p) {
    SimDriver *sim = p.sim;
    uint32_t slot = SimMailboxPointer(sim);
    if (static_cast<int32_t>(slot) <= 0) return;
    uint32_t base = SimByteAddress(sim, slot);
    if (SimPeek32(sim, base + 4) != 1) return;
    SimPoke32(sim, base + 8, SimPeek32(sim, base + 8) & 0x0F);
}

uint32_t PickTargetAddress(fuzz::Reader &r) {
    switch (r.u8() % 4) {
        case 0: return r.u8() * 4u;
        case 1: return r.u16();
        case 2: return 0x100 + (r.u8() % 8) * 4u;
        default: return r.u32();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::Memory);
    fuzz::Reader r(data, size);
    fuzz::Proc &p = fuzz::PickProc(world, r.u8());
    SimDriver *sim = p.sim;
    uint32_t msgPtr = PickTargetAddress(r), flag = PickTargetAddress(r), chanWord = PickTargetAddress(r);
    SimEnableMailbox(sim, msgPtr, flag, chanWord);
    void *out = nullptr;
    KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_OUTPUT, "out", r.u8() & 0x0F, &out, p.endian);
    void *in = nullptr;
    KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, "all", 0xFFFFFFFFu, &in, p.endian);

    for (int steps = 0; !r.empty() && steps < 128; ++steps) {
        switch (r.u8() % 8) {
            case 0: {  // raw target memory
                uint32_t at = SimByteAddress(sim, PickTargetAddress(r));
                std::vector<uint8_t> bytes = r.chunk();
                SimPokeBytes(sim, at, bytes.data(), bytes.size());
                break;
            }
            case 1: {  // a well-formed message in a slot, length word perhaps altered
                uint32_t slot = 0x400 + (r.u8() % 16) * 0x40u;
                uint32_t chan = r.u8() == 0 ? 1 : fuzz::PickAddress(r.u8());
                std::vector<uint8_t> body = r.chunk();
                if (chan == 1) fuzz::BoundReadRequestBody(body.data(), body.size());
                SimMailboxPlace(sim, slot, chan, body.data(), body.size());
                if (r.flag()) SimPoke32(sim, SimByteAddress(sim, slot), r.flag() ? r.u32() : r.u16());
                break;
            }
            case 2:
                SimFailNext(sim, r.u8() % 4, r.u8() % 8, static_cast<int32_t>(r.u32() | 1));
                break;
            case 3: {  // host data to be asked for
                std::vector<uint8_t> bytes = r.chunk();
                int32_t held = 0;
                if (out) KOBU_Write(out, static_cast<int32_t>(bytes.size()), bytes.data(), &held);
                if (out && r.flag()) KOBU_Flush(out);
                break;
            }
            case 4: SimMailboxTake(sim); break;
            case 5: SimSetTransferStatus(sim, r.u8() & 3); break;
            case 6:
                if (in) {
                    fuzz::Reader nav(data, size < 6 ? size : 6);
                    fuzz::DrainChannel(in, nav, 4);
                }
                break;
            default:
                BoundMailboxRequest(p);
                SimPoll(sim);
                break;
        }
    }
    BoundMailboxRequest(p);
    SimPoll(sim);
    if (in) KOBU_CloseChannel(in);
    if (out) KOBU_CloseChannel(out);
    fuzz::WorldReset(world);
    return 0;
}
