// Start_Message / Data_Received / End_Message / discardMsg sequences with
// arbitrary sizes and bytes, for every family, byte order and driver type,
// with up to every token of the pool out with the driver at once and tokens
// passed back into Start_Message. Tokens are only ever passed while the driver
// holds them (the contract); ProcIDs may also name no processor at all. What
// was stored is read back through an "ALL" channel.
#include <algorithm>

#include "fuzz_world.h"

namespace {

uint32_t PickProcID(fuzz::World &world, fuzz::Reader &r) {
    uint8_t s = r.u8();
    switch (s % 16) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 65535;
        case 3: return r.u32();
        default: return fuzz::PickProc(world, s).id;
    }
}

uint32_t PickSize(fuzz::Reader &r) {
    switch (r.u8() % 4) {
        case 0: return r.u8();
        case 1: return r.u16() % 1100;
        case 2: return r.u16();
        default: return r.u32();
    }
}

// Takes the token at the index r chooses out of held (null when none or when
// r says so).
MessageToken *TakeToken(std::vector<MessageToken *> &held, fuzz::Reader &r) {
    uint8_t s = r.u8();
    if (held.empty() || s == 0xFF) return nullptr;
    size_t i = s % held.size();
    MessageToken *tok = held[i];
    held.erase(held.begin() + static_cast<long>(i));
    return tok;
}

MessageToken *PeekToken(const std::vector<MessageToken *> &held, fuzz::Reader &r) {
    uint8_t s = r.u8();
    if (held.empty() || s == 0xFF) return nullptr;
    return held[s % held.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::Memory);
    fuzz::Reader r(data, size);
    fuzz::Proc &reader = fuzz::PickProc(world, r.u8());
    void *all = nullptr;
    KOBU_OpenChannel(reader.hpid, KOBU_CHANNEL_INPUT, "all", 0xFFFFFFFFu, &all, reader.endian);

    std::vector<MessageToken *> held;
    for (int steps = 0; !r.empty() && steps < 512; ++steps) {
        switch (r.u8() % 6) {
            case 0: {  // open a message, perhaps closing one the driver holds
                uint32_t msize = PickSize(r);
                MessageToken *back = TakeToken(held, r);
                MessageToken *tok = KOBU_Start_Message(msize, back, PickProcID(world, r));
                if (tok) held.push_back(tok);
                break;
            }
            case 1: {  // bytes of a message
                MessageToken *tok = PeekToken(held, r);
                uint32_t pid = PickProcID(world, r);
                std::vector<uint8_t> bytes = r.chunk();
                KOBU_Data_Received(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), tok,
                                   pid);
                break;
            }
            case 2: {
                MessageToken *tok = TakeToken(held, r);
                KOBU_End_Message(tok, PickProcID(world, r));
                break;
            }
            case 3: KOBU_discardMsg(TakeToken(held, r)); break;
            case 4: {  // a well-formed message of the processor's own layout, in pieces
                fuzz::Proc &p = fuzz::PickProc(world, r.u8());
                uint32_t chan = r.u8() == 0 ? 1 : fuzz::PickAddress(r.u8());
                size_t piece = r.u8();
                std::vector<uint8_t> body = r.chunk();
                if (chan == 1) fuzz::BoundReadRequestBody(body.data(), body.size());
                std::vector<uint8_t> raw = SimRawMessage(SimCurrentLayout(p.sim), chan, body.data(), body.size());
                if (!raw.empty() && r.u8() == 0x5A) raw[r.u8() % raw.size()] ^= r.u8();
                SimSendRaw(p.sim, raw, piece);
                break;
            }
            default:  // a reader in the middle of it all
                if (all) {
                    fuzz::Reader nav(data, std::min<size_t>(size, 8));
                    fuzz::DrainChannel(all, nav, 4);
                }
                break;
        }
    }
    for (MessageToken *tok : held) KOBU_discardMsg(tok);
    if (all) {
        fuzz::Reader none(nullptr, 0);
        fuzz::DrainChannel(all, none, 4096);
        KOBU_CloseChannel(all);
    }
    fuzz::WorldReset(world);
    return 0;
}
