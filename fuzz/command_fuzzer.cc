// KOBU_Command with arbitrary codes, inputs, input and output lengths (always
// within the buffers the caller really passes), null buffers and a null
// outputLength address, on live, null and made-up handles, with the driver's
// answers chosen by the fuzzer: output bytes, the link status word, failures
// and exceptions. Channel queries find channels that hold messages.
#include <memory>

#include "fuzz_world.h"

namespace {

int32_t PickCode(fuzz::Reader &r) {
    static const int32_t kCodes[] = {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 31, 32, 33};
    uint8_t s = r.u8();
    if (s < 13 * 16) return kCodes[s % 13];
    return static_cast<int32_t>(r.u32());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::Memory);
    fuzz::Reader r(data, size);
    HpidRecord fake = {};
    fake.ProcID = r.u32();

    // A few channels with stored messages for the channel query.
    fuzz::Proc &owner = fuzz::PickProc(world, r.u8());
    uint32_t address = fuzz::PickAddress(r.u8()) | 0x10;
    void *in = nullptr;
    void *out = nullptr;
    KOBU_OpenChannel(owner.hpid, KOBU_CHANNEL_INPUT, "in", address, &in, owner.endian);
    KOBU_OpenChannel(owner.hpid, KOBU_CHANNEL_OUTPUT, "out", address + 1, &out, owner.endian);
    for (uint8_t n = r.u8() % 4; n > 0; --n) {
        std::vector<uint8_t> body = r.chunk();
        SimSendMessage(owner.sim, address, body.data(), body.size());
    }

    for (int steps = 0; !r.empty() && steps < 64; ++steps) {
        fuzz::Proc &p = fuzz::PickProc(world, r.u8());
        switch (r.u8() % 4) {
            case 0: SimSetCommandAnswer(p.sim, PickCode(r), r.chunk()); break;
            case 1: SimSetLinkStatus(p.sim, r.u8() % 4 == 0 ? r.u32() : r.u8() % 6, r.flag()); break;
            case 2:
                if (r.flag()) SimThrowOnNextCommand(p.sim);
                SimFailNext(p.sim, KOBU_REQ_COMMAND + static_cast<int32_t>(r.u8() % 3) - 2, r.u8() % 4,
                            static_cast<int32_t>(r.u32() | 1));
                break;
            default: {
                uint8_t h = r.u8();
                HpidRecord *hpid = h == 0 ? nullptr : h == 1 ? &fake : p.hpid;
                int32_t code = PickCode(r);
                std::vector<uint8_t> input = r.chunk();
                uint32_t inputLength = static_cast<uint32_t>(input.size());
                if (r.flag() && inputLength > 0) inputLength = r.u8() % (inputLength + 1);
                bool inputNull = r.u8() == 0xEE;
                if (inputNull) inputLength = r.flag() ? 0 : inputLength;
                uint32_t outputLength = r.u8();
                bool outputNull = r.u8() == 0xEE;
                if (outputNull && r.flag()) outputLength = 0;
                std::unique_ptr<uint8_t[]> output(new uint8_t[outputLength + 1]);
                bool lengthNull = r.u8() == 0xEE;
                // A null input or output is only ever passed with a length the
                // callee will not use beyond what exists.
                const void *inPtr = inputNull ? nullptr : (input.empty() ? nullptr : input.data());
                if (inPtr == nullptr) inputLength = 0;
                void *outPtr = outputNull ? nullptr : output.get();
                if (outPtr == nullptr) outputLength = 0;
                KOBU_Command(hpid, code, inPtr, inputLength, outPtr, lengthNull ? nullptr : &outputLength);
                break;
            }
        }
    }
    if (in) KOBU_CloseChannel(in);
    if (out) KOBU_CloseChannel(out);
    fuzz::WorldReset(world);
    return 0;
}
