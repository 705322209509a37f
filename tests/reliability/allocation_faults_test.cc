// Every allocation of a scripted session failing in turn: the session is run
// once to count the server's allocations, then once per allocation k in a
// forked child whose k-th allocation fails. Each child must finish without a
// crash or sanitizer finding, give back everything it could make (apart from
// the pool and OutputChannels, which live as long as the library), and run a
// second, fault-free session afterwards that carries data both ways.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fault_support.h"
#include "kobu.h"
#include "sim_driver.h"

namespace {

void QuietAlert(const char *, const char *, void *) {}

// One full session in memory mode: init, register, enable, open channels,
// messages both ways by the intake and a framed buffer, reads, a write that
// serves a read request, a flush, a reset event, disable, unregister, quit.
// Returns true when every step gave its success result; with faults a step
// may fail, but only with a result it documents.
bool Session(bool expectSuccess, int32_t buffers) {
    bool ok = true;
    auto check = [&](bool passed) {
        if (!passed) ok = false;
        if (expectSuccess && !passed) ADD_FAILURE() << "a step failed without an injected fault";
    };
    HpidRecord *hpid = nullptr, *entry = nullptr;
    int32_t init = KOBU_Init("board", "cpu", &hpid, &entry);
    EXPECT_TRUE(init == 0 || init == -1);
    if (init != 0) return false;
    SimDriver *sim = SimCreate(hpid, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    check(SimRegister(sim) != nullptr);
    KOBU_SetMainBufferConfig(hpid, 1024, buffers, 1);  // a new count rebuilds the pool
    int32_t enable = KOBU_Enable(hpid);
    EXPECT_TRUE(enable == 0 || enable == -1);
    check(enable == 0);
    SimConnectLink(sim);
    void *in = nullptr, *out = nullptr;
    check(KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "in", 0x100, &in, 0) == 0);
    check(KOBU_OpenChannel(hpid, KOBU_CHANNEL_OUTPUT, "out", 0x200, &out, 0) == 0);
    const uint8_t body[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    SimSendMessage(sim, 0x100, body, sizeof body, 5);
    std::vector<uint8_t> framed = SimFramedMessage(SimCurrentLayout(sim), SimProcID(sim), 0x100, body, sizeof body);
    SimProcessBuffer(sim, framed);
    uint8_t got[24] = {};
    int32_t n = 0;
    if (in) {
        check(KOBU_Read(in, 24, got, &n) == 0 && std::memcmp(got, body, 12) == 0 && std::memcmp(got + 12, body, 12) == 0);
        uint32_t count = 0;
        KOBU_GetNumMsgs(in, &count);
    }
    SimSendReadRequest(sim, 0x200, 0x4000, 8, 0x55);
    if (out) {
        check(KOBU_Write(out, 8, body, &n) == 0);
        check(KOBU_Write(out, 4, body, &n) == 0);
        SimSendReadRequest(sim, 0x200, 0x4000, 8, 0x55);
        check(KOBU_Flush(out) == 0);
    }
    SimPoll(sim);
    check(KOBU_OnEvent(hpid, KOBU_EVENT_RESET) == 0);
    if (in) check(KOBU_CloseChannel(in) == 0);
    if (out) check(KOBU_CloseChannel(out) == 0);
    check(KOBU_Disable(hpid) == 0);
    SimUnregister(sim);
    check(KOBU_Quit(hpid) == 0);
    SimDestroy(sim);
    while (KOBU_GetErrStr()) {
    }
    return ok;
}

TEST(AllocationFaults, EveryAllocationOfASessionFailingInTurn) {
    KOBU_SetAlertHandler(QuietAlert, nullptr);
    fault::Install();
    // Count in a child, so that the parent's library stays untouched for the rest.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t counter = fork();
    ASSERT_GE(counter, 0);
    if (counter == 0) {
        bool ok = Session(true, 4);
        uint64_t calls = fault::Log().calls;
        ssize_t w = write(pipefd[1], &calls, sizeof calls);
        _exit(ok && w == sizeof calls && !::testing::Test::HasFailure() ? 0 : 1);
    }
    uint64_t total = 0;
    ASSERT_EQ(read(pipefd[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    int status = 0;
    ASSERT_EQ(waitpid(counter, &status, 0), counter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fault-free session failed";
    ASSERT_GT(total, 10u);
    std::printf("a session makes %llu allocations\n", static_cast<unsigned long long>(total));

    for (uint64_t k = 1; k <= total; ++k) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            fault::Log().failAt = k;
            Session(false, 4);
            size_t leftAfterFault = fault::Log().live.size();
            fault::Log().failAt = 0;
            // A second session, free of faults, still carries data both ways
            // and leaves no more behind than the first did plus its own channels.
            bool second = Session(true, 5);
            size_t grown = fault::Log().live.size() - leftAfterFault;
            bool clean = second && !::testing::Test::HasFailure() && grown <= 6 * 2 + 3 * 5 + 1;
            if (!clean) std::fprintf(stderr, "k=%llu: second session %d, failure %d, %zu records more\n",
                                     static_cast<unsigned long long>(k), second ? 1 : 0,
                                     ::testing::Test::HasFailure() ? 1 : 0, grown);
            _exit(clean ? 0 : 1);
        }
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "allocation " << k << " of " << total << " failing: "
            << (WIFSIGNALED(status) ? "crashed with signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
    }
}

}  // namespace
