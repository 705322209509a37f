// Read-request bodies of every size and content, by all three roads (message
// intake, framed buffers, the target mailbox), interleaved with host writes,
// flushes, resets of the output channels and polls whose transfers the driver
// accepts, refuses or fails as the fuzzer says.
#include "fuzz_world.h"

namespace {

struct Out {
    fuzz::Proc *proc;
    void *channel;
};

std::vector<uint8_t> RequestBody(fuzz::Proc &p, fuzz::Reader &r) {
    std::vector<uint8_t> body;
    if (r.flag()) {
        body = r.chunk();
    } else {  // a well-formed body with fuzzed fields
        SimLayout l = SimCurrentLayout(p.sim);
        body = SimReadRequestBody(l, r.u8() & 0x0F, r.u32(), r.u8() % 4 == 0 ? r.u32() : r.u16() % 300, r.u32());
    }
    fuzz::BoundReadRequestBody(body.data(), body.size());
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::Memory);
    fuzz::Reader r(data, size);
    std::vector<Out> outs;
    bool mailbox = false;

    for (int steps = 0; !r.empty() && steps < 256; ++steps) {
        fuzz::Proc &p = fuzz::PickProc(world, r.u8());
        switch (r.u8() % 9) {
            case 0: {  // through the message intake
                std::vector<uint8_t> body = RequestBody(p, r);
                std::vector<uint8_t> raw = SimRawMessage(SimCurrentLayout(p.sim), 1, body.data(), body.size());
                if (!raw.empty() && r.u8() == 0x5A) raw[r.u8() % raw.size()] ^= r.u8();
                SimSendRaw(p.sim, raw, r.u8());
                break;
            }
            case 1: {  // in a framed buffer
                std::vector<uint8_t> body = RequestBody(p, r);
                std::vector<uint8_t> framed =
                    SimFramedMessage(SimCurrentLayout(p.sim), p.id, 1, body.data(), body.size());
                if (r.u8() == 0x5A) framed[r.u8() % 8] ^= r.u8();
                fuzz::BoundFramedReadRequests(framed);
                SimProcessBuffer(p.sim, framed);
                break;
            }
            case 2: {  // through the mailbox (families with 4-byte access units)
                if (!mailbox) {
                    SimEnableMailbox(p.sim, 0x100, 0x104, 0x108);
                    mailbox = true;
                }
                std::vector<uint8_t> body = RequestBody(p, r);
                body.resize((body.size() + 3) & ~size_t{3});
                SimMailboxPlace(p.sim, 0x200, 1, body.data(), body.size());
                SimPoll(p.sim);
                break;
            }
            case 3: {  // open an output channel
                void *ch = nullptr;
                if (KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_OUTPUT, "out", r.u8() & 0x0F, &ch, p.endian) == 0 && ch)
                    outs.push_back(Out{&p, ch});
                break;
            }
            case 4: {
                if (outs.empty()) break;
                Out &o = outs[r.u8() % outs.size()];
                std::vector<uint8_t> bytes = r.chunk();
                int32_t held = 0;
                KOBU_Write(o.channel, static_cast<int32_t>(bytes.size()), bytes.data(), &held);
                break;
            }
            case 5:
                if (!outs.empty()) KOBU_Flush(outs[r.u8() % outs.size()].channel);
                break;
            case 6:
                if (!outs.empty()) {
                    int32_t held = 0;
                    Out &o = outs[r.u8() % outs.size()];
                    if (r.flag()) KOBU_ResetChannel(o.channel);
                    KOBU_Write_Status(o.channel, &held);
                }
                break;
            case 7: {  // the driver's answers to the next transfers
                SimSetTransferStatus(p.sim, r.u8() & 3);
                if (r.flag()) SimFailNext(p.sim, KOBU_REQ_TRANSFER, r.u8() % 4, static_cast<int32_t>(r.u32() | 1));
                if (r.flag()) SimMailboxTake(p.sim);
                break;
            }
            default: SimPoll(p.sim); break;
        }
    }
    for (fuzz::Proc &p : world.procs) SimPoll(p.sim);
    for (Out &o : outs) KOBU_CloseChannel(o.channel);
    fuzz::WorldReset(world);
    return 0;
}
