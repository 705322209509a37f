// KOBU_Process_Buffer on arbitrary buffers: headers, counts, ProcIDs, channel
// addresses and bodies as the fuzzer gives them, for every processor. What
// was stored is then read back through an "ALL" channel and a channel of one
// address, navigating by the fuzzer's bytes, and queued transfers are polled.
#include <memory>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::Memory);
    fuzz::Reader r(data, size);
    fuzz::Proc &reader = fuzz::PickProc(world, r.u8());
    uint32_t address = fuzz::PickAddress(r.u8());
    std::vector<uint8_t> navigation = r.chunk();

    void *all = nullptr;
    void *one = nullptr;
    KOBU_OpenChannel(reader.hpid, KOBU_CHANNEL_INPUT, "all", 0xFFFFFFFFu, &all, reader.endian);
    KOBU_OpenChannel(reader.hpid, KOBU_CHANNEL_INPUT, "one", address, &one, reader.endian);

    while (!r.empty()) {
        bool nullBuffer = r.u8() == 0xA5;
        std::vector<uint8_t> bytes = r.chunk();
        fuzz::BoundFramedReadRequests(bytes);
        // An exact-size heap copy, so that any read past the end is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
        if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
        KOBU_Process_Buffer(nullBuffer ? nullptr : copy.get(), static_cast<uint32_t>(bytes.size()));
    }
    for (fuzz::Proc &p : world.procs) SimPoll(p.sim);

    fuzz::Reader nav(navigation.data(), navigation.size());
    if (all) fuzz::DrainChannel(all, nav, 64);
    if (one) fuzz::DrainChannel(one, nav, 64);
    if (all) KOBU_CloseChannel(all);
    if (one) KOBU_CloseChannel(one);
    fuzz::WorldReset(world);
    return 0;
}
