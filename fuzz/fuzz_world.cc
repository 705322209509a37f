// The fixed world of the harnesses; see fuzz_world.h.
#include "fuzz_world.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fuzz {

namespace {

struct ProcKind {
    uint32_t family, endian, dvrType;
};

// Every family in both byte orders it accepts (Kelvo and Tuvik are forced
// big-endian), plus the other two driver types.
const ProcKind kKinds[] = {
    {KOBU_FAMILY_ZORIN, 0, 0}, {KOBU_FAMILY_ZORIN, 1, 0}, {KOBU_FAMILY_KELVO, 1, 0}, {KOBU_FAMILY_MAVRA, 0, 0},
    {KOBU_FAMILY_MAVRA, 1, 0}, {KOBU_FAMILY_TUVIK, 1, 0}, {KOBU_FAMILY_PLOEN, 0, 0}, {KOBU_FAMILY_PLOEN, 1, 0},
    {KOBU_FAMILY_ZORIN, 1, 1}, {KOBU_FAMILY_KELVO, 1, 1}, {KOBU_FAMILY_PLOEN, 1, 2},
};

void SilentAlert(const char *, const char *, void *) {}

uint32_t ModeWord(Mode mode) { return mode == Mode::Memory ? 1u : 0u; }
uint32_t OpenModeOf(Mode mode) { return mode == Mode::FilePlayback ? 0u : 2u; }

void ForgetDriverState(SimDriver *sim) {
    sim->requests.clear();
    sim->completionCalls.clear();
    sim->pages.clear();
    sim->failures.clear();
    sim->throwOnNextCommand = false;
    sim->duringRequest = nullptr;
    sim->duringCompletion = nullptr;
    sim->transferStatus = 0;
    sim->transferStatusQueue.clear();
    sim->answerLinkStatus = true;
    sim->linkStatus = 1;
    sim->commandAnswers.clear();
    sim->completions.clear();
    sim->flowPaused = false;
    sim->pauseCount = sim->resumeCount = sim->linkRestarts = 0;
    sim->MsgPtrAddr = sim->FlagAddr = sim->ChanWordAddr = 0;
}

// Registration again restores the byte order a channel opening may have
// changed; command 5 turns mailbox polling off. Playback worlds stay disabled
// until the harness has written its file.
void BringUp(World &world) {
    for (Proc &p : world.procs) {
        ProcInstance *inst = SimRegister(p.sim);
        if (inst == nullptr) abort();  // the fixed world must always register
        p.endian = inst->Endian;
        uint32_t none = 0;
        KOBU_Command(p.hpid, 5, nullptr, 0, nullptr, &none);
        SimClearLog(p.sim);
    }
    if (world.mode == Mode::FilePlayback) return;
    for (Proc &p : world.procs) {
        if (KOBU_Enable(p.hpid) != 0) abort();
        SimConnectLink(p.sim);
        SimClearLog(p.sim);
    }
}

}  // namespace

namespace {

std::string gWorldDirectory;  // removed with its files when the fuzzer exits

void RemoveWorldDirectory() {
    DIR *dir = opendir(gWorldDirectory.c_str());
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        unlink((gWorldDirectory + "/" + entry->d_name).c_str());
    }
    closedir(dir);
    rmdir(gWorldDirectory.c_str());
}

}  // namespace

World &TheWorld(Mode mode) {
    static World *world = nullptr;
    if (world != nullptr) return *world;
    world = new World{};
    world->mode = mode;
    KOBU_SetAlertHandler(SilentAlert, nullptr);
    char pattern[] = "/tmp/kobu-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    world->directory = pattern;
    gWorldDirectory = pattern;
    std::atexit(RemoveWorldDirectory);
    world->recordPath = world->directory + "/record.kob";
    for (const ProcKind &k : kKinds) {
        HpidRecord *hpid = nullptr;
        HpidRecord *entry = nullptr;
        if (KOBU_Init("board", "cpu", &hpid, &entry) != 0 || hpid == nullptr) abort();
        SimDriver *sim = SimCreate(hpid, SimConfigFor(k.family, k.endian, k.dvrType));
        // One input may make millions of target accesses (mailbox messages of
        // 64 KiB, polled again and again); the log of one input stays bounded.
        sim->requestLogLimit = 1u << 16;
        world->procs.push_back(Proc{hpid, sim, SimProcID(sim), k.family, k.endian, k.dvrType});
    }
    if (KOBU_SetMainBufferConfig(nullptr, 1024, 16, ModeWord(mode)) != 0) abort();
    if (KOBU_SetLogFileConfig(nullptr, world->recordPath.c_str(), -1, 0, OpenModeOf(mode)) != 0) abort();
    BringUp(*world);
    DrainErrors();
    return *world;
}

void WorldReset(World &world) {
    for (Proc &p : world.procs) KOBU_OnEvent(p.hpid, KOBU_EVENT_RESET);
    for (Proc &p : world.procs) KOBU_Disable(p.hpid);
    for (Proc &p : world.procs) ForgetDriverState(p.sim);
    // A harness may have changed the configuration; put it back (no processor
    // is enabled now, so nothing refuses).
    KOBU_SetMainBufferConfig(nullptr, 1024, 16, ModeWord(world.mode));
    KOBU_SetLogFileConfig(nullptr, world.recordPath.c_str(), -1, 0, OpenModeOf(world.mode));
    BringUp(world);
    DrainErrors();
}

Proc &PickProc(World &world, uint8_t selector) { return world.procs[selector % world.procs.size()]; }

void BoundReadRequestBody(uint8_t *body, size_t size) {
    if (size > 0) body[0] &= 0x0F;
    for (size_t i = 1; i < 4 && i < size; ++i) body[i] = 0;
}

void BoundFramedReadRequests(std::vector<uint8_t> &buffer) {
    size_t at = 0;
    while (at + 8 <= buffer.size()) {
        uint32_t count = buffer[at] | (buffer[at + 1] << 8);
        uint32_t chan;
        std::memcpy(&chan, &buffer[at + 4], 4);
        if (count < 8) return;
        if (chan == 1) BoundReadRequestBody(&buffer[at + 8], buffer.size() - at - 8);
        at += (count + 3u) & ~3u;
    }
}

uint32_t PickAddress(uint8_t selector) {
    static const uint32_t kAddresses[] = {0, 1, 2, 3, 4, 0x10, 0x100, 0x1000, 0xFFFFFFFFu, 0x80000000u};
    const size_t n = sizeof kAddresses / sizeof kAddresses[0];
    if (selector < 16 * n) return kAddresses[selector % n];
    return selector & 0x0F;
}

void DrainChannel(void *channel, Reader &r, uint32_t maxSteps) {
    uint8_t buffer[2048];
    for (uint32_t step = 0; step < maxSteps; ++step) {
        uint32_t value = 0, other = 0;
        int32_t rc = 0;
        if (r.empty()) {
            // Out of navigation bytes: read on until nothing more comes.
            int32_t got = 0;
            rc = KOBU_Read(channel, 1, buffer, &got);
            if (rc != 0) rc = KOBU_GotoNextMsg(channel);
            if (rc != 0) return;
            continue;
        }
        switch (r.u8() % 10) {
            case 0:
            case 1:
            case 2: {
                int32_t want = static_cast<int32_t>(r.u16() % sizeof buffer);
                if (r.u8() == 0xFF) want = -want;  // negative counts too
                int32_t got = -1;
                rc = KOBU_Read(channel, want, buffer, r.u8() == 0xFE ? nullptr : &got);
                break;
            }
            case 3: rc = KOBU_SeekMessage(channel, static_cast<int32_t>(r.u16()) - 2); break;
            case 4: rc = KOBU_GotoNextMsg(channel); break;
            case 5: rc = KOBU_GetNumMsgs(channel, &value); break;
            case 6:
                KOBU_GetMsgLength(channel, &value);
                KOBU_GetMsgNumber(channel, &value);
                rc = KOBU_GetMsgChannel(channel, &value, &other);
                break;
            case 7: rc = KOBU_Rewind(channel); break;
            case 8: rc = KOBU_ResetChannel(channel); break;
            default: rc = KOBU_SeekData(channel, 0, 0); break;
        }
        (void)rc;
    }
}

void DrainErrors() {
    while (KOBU_GetErrStr() != nullptr) {
    }
}

}  // namespace fuzz
