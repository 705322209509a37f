// Playback of arbitrary record-file contents: the file is written, every
// processor enabled for playback (which checks the version word), and input
// channels of several addresses read and navigate it to its end.
#include <cstdio>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::FilePlayback);
    fuzz::Reader r(data, size);
    bool versionWord = r.flag();
    fuzz::Proc &p = fuzz::PickProc(world, r.u8());
    uint32_t address = fuzz::PickAddress(r.u8());
    std::vector<uint8_t> navigation = r.chunk();
    std::vector<uint8_t> contents = r.rest();

    FILE *f = std::fopen(world.recordPath.c_str(), "wb");
    if (f == nullptr) return 0;
    if (versionWord) {
        const uint8_t two[4] = {2, 0, 0, 0};
        std::fwrite(two, 1, 4, f);
    }
    if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);

    for (fuzz::Proc &q : world.procs) KOBU_Enable(q.hpid);
    void *channels[3] = {};
    KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, "all", 0xFFFFFFFFu, &channels[0], p.endian);
    KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, "one", address, &channels[1], p.endian);
    KOBU_OpenChannel(world.procs[0].hpid, KOBU_CHANNEL_INPUT, "first", address, &channels[2],
                     world.procs[0].endian);
    fuzz::Reader nav(navigation.data(), navigation.size());
    for (void *ch : channels) {
        if (ch) fuzz::DrainChannel(ch, nav, 256);
    }
    uint32_t info[7];
    uint32_t query[2] = {address, 0};
    uint32_t infoLength = sizeof info;
    KOBU_Command(p.hpid, 32, query, sizeof query, info, &infoLength);
    for (void *ch : channels) {
        if (ch) KOBU_CloseChannel(ch);
    }
    fuzz::WorldReset(world);
    return 0;
}
