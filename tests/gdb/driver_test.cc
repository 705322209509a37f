// driver_test.cc - the GDB driver against the fake GDB server, with the host-built target library as the firmware.
//
// The firmware's kobu_cb lives in this process; the fake server serves its
// memory at target addresses, so the driver sees exactly what it would see
// on a board. The tests count the packets a poll costs (block reads while
// the target is held, merged writes, word-by-word access to a running
// target), and check what happens when the server goes away, answers
// nonsense or the firmware restarts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_block.h"
#include "fake_gdb_server.h"
#include "gdb_session.h"
#include "kobu_target.h"
#include "processors/processor_table.h"

namespace {

const uint32_t kCbAddress = 0x20000000u;
const uint32_t kArenaAddress = 0x20100000u;

// Memory of the firmware besides kobu_cb: request records and buffers.
struct Arena {
    kobu_request req[2];
    uint8_t buf[2][1024];
} g_arena;

template <typename T> bool Within(const volatile void *p, const T &object, uintptr_t *offset) {
    uintptr_t q = (uintptr_t)p, base = (uintptr_t)&object;
    if (q < base || q >= base + sizeof object) return false;
    *offset = q - base;
    return true;
}

// Host memory behind a target address range, or null.
uint8_t *HostAt(uint32_t address, uint32_t length) {
    uint64_t end = (uint64_t)address + length;
    if (address >= kCbAddress && end <= kCbAddress + sizeof kobu_cb) return (uint8_t *)&kobu_cb + (address - kCbAddress);
    if (address >= kArenaAddress && end <= kArenaAddress + sizeof g_arena) return (uint8_t *)&g_arena + (address - kArenaAddress);
    return nullptr;
}

uint32_t TargetOf(const volatile void *p) {
    uintptr_t off;
    if (Within(p, kobu_cb, &off)) return kCbAddress + (uint32_t)off;
    if (Within(p, g_arena, &off)) return kArenaAddress + (uint32_t)off;
    ADD_FAILURE() << "the firmware named memory outside its regions";
    return 0;
}

} // namespace

extern "C" uint32_t kobu_host_to_target(const volatile void *p) { return TargetOf(p); }

namespace {

const kobu_channel_def kChannels[] = {{"data", KOBU_UP, KOBU_FMT_U8}, {"in", KOBU_DOWN, KOBU_FMT_HEX}};

// A fake GDB server whose target is this process's firmware.
struct FirmwareRig {
    FakeGdbServer server;
    GdbSession session;

    explicit FirmwareRig(bool memoryWhileRunning = false, void (*fault)(FakeGdbConfig *) = nullptr) {
        std::memset((void *)&kobu_cb, 0, sizeof kobu_cb);
        std::memset((void *)&g_arena, 0, sizeof g_arena);
        EXPECT_EQ(kobu_init(kChannels, 2), 0);
        server.config.read = [](uint32_t a, uint8_t *out, uint32_t n) {
            uint8_t *p = HostAt(a, n);
            if (p) std::memcpy(out, p, n);
            return p != nullptr;
        };
        server.config.write = [](uint32_t a, const uint8_t *data, uint32_t n) {
            uint8_t *p = HostAt(a, n);
            if (p) std::memcpy(p, data, n);
            return p != nullptr;
        };
        server.config.memoryWhileRunning = memoryWhileRunning;
        if (fault) fault(&server.config);
        EXPECT_TRUE(FakeGdbStart(&server));
        session.options.controlBlock = kCbAddress;
    }
    ~FirmwareRig() {
        session.End();
        FakeGdbStop(&server);
    }
    bool Attach(uint32_t transport = KOBU_GDB_TRANSPORT_RING) {
        session.options.transport = transport;
        return session.Start(FakeGdbAddress(&server));
    }
    // The firmware's calls, made as if it ran: under the server's lock.
    template <typename F> auto Firmware(F f) {
        auto lock = FakeGdbLock(&server);
        return f();
    }
    FakeGdbStats Stats() { return FakeGdbSnapshot(&server); }
};

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i);
    return v;
}

uint64_t Delta(const FakeGdbStats &a, const FakeGdbStats &b, char letter) {
    return b.packets[(uint8_t)letter] - a.packets[(uint8_t)letter];
}

// Polls until the driver has made one more poll; returns the packets of it.
struct PollCost {
    uint64_t m, M, c, interrupts;
};
PollCost OnePoll(FirmwareRig &rig) {
    KOBU_GdbStatistics s0, s1;
    KOBU_GdbStats(rig.session.driver, &s0);
    FakeGdbStats a = rig.Stats();
    do {
        EXPECT_NE(KOBU_GdbPoll(rig.session.driver, 50), KOBU_GDB_EGONE) << KOBU_GdbError(rig.session.driver);
        KOBU_GdbStats(rig.session.driver, &s1);
    } while (s1.polls == s0.polls);
    FakeGdbStats b = rig.Stats();
    return {Delta(a, b, 'm'), Delta(a, b, 'M'), Delta(a, b, 'c'), b.interrupts - a.interrupts};
}

TEST(GdbDriver, HeldRingPollReadsInBlocksAndMergesWrites) {
    FirmwareRig rig;
    // The firmware sent 20 messages before the host attached.
    rig.Firmware([&] {
        for (int i = 0; i < 20; ++i) EXPECT_EQ(kobu_write(kobu_channel_at(0), Payload(16, (uint8_t)i).data(), 16), 16u);
        return 0;
    });
    ASSERT_TRUE(rig.Attach()) << rig.session.error;
    PollCost cost = OnePoll(rig);
    // One halt, one block read covering the block, the ring headers and the
    // records, one write of the read offset, one continue.
    EXPECT_EQ(cost.interrupts, 1u);
    EXPECT_EQ(cost.m, 1u);
    EXPECT_EQ(cost.M, 1u);
    EXPECT_EQ(cost.c, 1u);
    std::vector<std::vector<uint8_t>> got;
    GdbSession::TakeMessages(rig.session.channels["data"], &got);
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], Payload(16, (uint8_t)i)) << i;

    // Host data: the request arrives, the host writes, the next poll puts the
    // record and the write offset into the down ring.
    rig.Firmware([&] { return kobu_read_start(&g_arena.req[0], kobu_channel_at(1), g_arena.buf[0], 100); });
    OnePoll(rig);
    int32_t pending = 0;
    std::vector<uint8_t> data = Payload(100, 7);
    ASSERT_EQ(KOBU_Write(rig.session.channels["in"], 100, data.data(), &pending), 0);
    cost = OnePoll(rig);
    EXPECT_LE(cost.M, 2u) << "record and write offset";
    int32_t n = rig.Firmware([&] { return kobu_read_done(&g_arena.req[0]); });
    ASSERT_EQ(n, 100);
    EXPECT_EQ(std::vector<uint8_t>(g_arena.buf[0], g_arena.buf[0] + 100), data);
}

// The down ring's write offset is the host's: one out of range (not a
// multiple of 4) starts again where the target reads, and the transfer goes.
TEST(GdbDriver, DownRingWriteOffsetOutOfRangeIsMended) {
    FirmwareRig rig;
    ASSERT_TRUE(rig.Attach()) << rig.session.error;
    rig.Firmware([] {
        kobu_cb.down.write = 6;
        return kobu_read_start(&g_arena.req[0], kobu_channel_at(1), g_arena.buf[0], 32);
    });
    OnePoll(rig);
    std::vector<uint8_t> data = Payload(32, 5);
    int32_t pending = 0;
    ASSERT_EQ(KOBU_Write(rig.session.channels["in"], 32, data.data(), &pending), 0);
    OnePoll(rig);
    ASSERT_EQ(rig.Firmware([] { return kobu_read_done(&g_arena.req[0]); }), 32);
    EXPECT_EQ(std::vector<uint8_t>(g_arena.buf[0], g_arena.buf[0] + 32), data);
}

// The server's mailbox path reads the slot and writes a delivery word by
// word; while the target is held that costs a block read and a few merged
// writes. With a running target every access goes out as it is made.
void MailboxRoundTrip(bool running) {
    FirmwareRig rig(running);
    if (running) rig.session.options.access = KOBU_GDB_RUNNING;
    ASSERT_TRUE(rig.Attach(KOBU_GDB_TRANSPORT_MAILBOX)) << rig.session.error;
    std::vector<uint8_t> body = Payload(64, 3);
    ASSERT_EQ(rig.Firmware([&] { return kobu_write(kobu_channel_at(0), body.data(), 64); }), 64u);
    PollCost cost = OnePoll(rig);
    std::vector<std::vector<uint8_t>> got;
    GdbSession::TakeMessages(rig.session.channels["data"], &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], body);
    if (running) {
        EXPECT_EQ(cost.interrupts, 0u);
        EXPECT_GE(cost.m, 18u) << "pointer, length, channel and 16 body words, one by one";
    } else {
        EXPECT_EQ(cost.interrupts, 1u);
        EXPECT_EQ(cost.m, 1u) << "one block holds the mailbox words and the slot";
        EXPECT_EQ(cost.M, 1u);
    }

    // A read request through the slot, then a delivery: channel word, 16 data
    // words and the flag.
    ASSERT_EQ(rig.Firmware([&] { return kobu_read_start(&g_arena.req[1], kobu_channel_at(1), g_arena.buf[1], 64); }), 0);
    OnePoll(rig);
    std::vector<uint8_t> data = Payload(64, 9);
    int32_t pending = 0;
    ASSERT_EQ(KOBU_Write(rig.session.channels["in"], 64, data.data(), &pending), 0);
    cost = OnePoll(rig);
    if (running) EXPECT_GE(cost.M, 18u);
    else EXPECT_LE(cost.M, 3u) << "channel word, the data in one piece, the flag";
    ASSERT_EQ(rig.Firmware([&] { return kobu_read_done(&g_arena.req[1]); }), 64);
    EXPECT_EQ(std::vector<uint8_t>(g_arena.buf[1], g_arena.buf[1] + 64), data);
}

TEST(GdbDriver, HeldMailboxPollCostsOneBlockRead) { MailboxRoundTrip(false); }

TEST(GdbDriver, RunningTargetAccessesGoOutAsMade) { MailboxRoundTrip(true); }

// The server's accesses outside a poll halt the target around them and let
// it run again; flow requests write the block's flow word.
TEST(GdbDriver, AccessOutsidePollHaltsAroundIt) {
    FirmwareRig rig;
    ASSERT_TRUE(rig.Attach()) << rig.session.error;
    uint32_t in = rig.session.addresses["in"];
    FakeGdbStats a = rig.Stats();
    ASSERT_EQ(KOBU_DisableChannel(rig.session.hpid, 0, in), 0);
    FakeGdbStats b = rig.Stats();
    EXPECT_EQ(b.interrupts - a.interrupts, 1u);
    EXPECT_EQ(Delta(a, b, 'M'), 1u);
    EXPECT_EQ(Delta(a, b, 'c'), 1u);
    EXPECT_EQ(rig.Firmware([] { return kobu_channel_at(1)->enable; }), 0u);
    EXPECT_TRUE(rig.Firmware([&] { return rig.server.running; }));
    uint32_t status = 7;
    ASSERT_EQ(KOBU_ChannelStatus(rig.session.hpid, 0, in, &status), 0);
    EXPECT_EQ(status, 1u);
    ASSERT_EQ(KOBU_EnableChannel(rig.session.hpid, 0, in), 0);
    EXPECT_EQ(rig.Firmware([] { return kobu_channel_at(1)->enable; }), (uint32_t)KOBU_CHANNEL_ENABLED);

    ProcInstance *inst = kobu::LookupInstance((uint32_t)rig.session.hpid->ProcID);
    ASSERT_NE(inst, nullptr);
    for (uint32_t flow : {0u, 1u}) {
        DriverRequest r{};
        r.Status = flow;
        EXPECT_EQ(inst->RequestCallback(KOBU_REQ_SET_FLOW, &r, inst->DriverContext), 0);
        EXPECT_EQ(rig.Firmware([] { return kobu_cb.control.flow; }), flow);
    }
}

// Without a control block (the three mailbox words only) a flow request is
// answered with success and touches nothing: the mailbox holds the target
// back by itself.
TEST(GdbDriver, FlowOnMailboxOnlyTargetSucceedsWithoutAccess) {
    FirmwareRig rig;
    rig.Firmware([] {
        kobu_cb.control.active = KOBU_TRANSPORT_MAILBOX;
        return 0;
    });
    rig.session.options.controlBlock = 0;
    rig.session.options.mailbox[0] = kCbAddress + CB_MB_MSGPTR;
    rig.session.options.mailbox[1] = kCbAddress + CB_MB_FLAG;
    rig.session.options.mailbox[2] = kCbAddress + CB_MB_CHANWORD;
    ASSERT_TRUE(rig.session.Start(FakeGdbAddress(&rig.server))) << rig.session.error;
    ProcInstance *inst = kobu::LookupInstance((uint32_t)rig.session.hpid->ProcID);
    ASSERT_NE(inst, nullptr);
    FakeGdbStats a = rig.Stats();
    DriverRequest r{};
    r.Status = 0;
    EXPECT_EQ(inst->RequestCallback(KOBU_REQ_SET_FLOW, &r, inst->DriverContext), 0);
    FakeGdbStats b = rig.Stats();
    EXPECT_EQ(b.interrupts, a.interrupts);
    EXPECT_EQ(Delta(a, b, 'M'), 0u);
    EXPECT_EQ(rig.Firmware([] { return kobu_cb.control.flow; }), 1u);
    // And the messages still come, one per poll.
    ASSERT_EQ(rig.Firmware([] { return kobu_write(kobu_channel_at(0), "abcd", 4); }), 4u);
    void *data = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(rig.session.hpid, KOBU_CHANNEL_INPUT, "data", kCbAddress + CB_BYTES, &data, 0), 0);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(rig.session.PollUntil([&] {
        GdbSession::TakeMessages(data, &got);
        return !got.empty();
    }, 5)) << rig.session.error;
    EXPECT_EQ(got[0], std::vector<uint8_t>({'a', 'b', 'c', 'd'}));
}

// A server that goes away mid-session: the poll says so, the error names the
// address, the processor is unregistered, and the host goes on.
TEST(GdbDriver, ServerGoneUnregistersAndHostGoesOn) {
    FirmwareRig rig;
    ASSERT_TRUE(rig.Attach()) << rig.session.error;
    std::string address = FakeGdbAddress(&rig.server);
    FakeGdbStop(&rig.server);
    int32_t rc = KOBU_GDB_OK;
    for (int i = 0; i < 100 && rc != KOBU_GDB_EGONE; ++i) rc = KOBU_GdbPoll(rig.session.driver, 10);
    EXPECT_EQ(rc, KOBU_GDB_EGONE);
    EXPECT_NE(std::string(KOBU_GdbError(rig.session.driver)).find(address), std::string::npos)
        << KOBU_GdbError(rig.session.driver);
    uint32_t none = 0;
    EXPECT_EQ(KOBU_Command(rig.session.hpid, 0, nullptr, 0, nullptr, &none), -1) << "still registered";
    EXPECT_EQ(KOBU_EnableChannel(rig.session.hpid, 0, rig.session.addresses["in"]), -1);
    uint32_t length = 0;
    EXPECT_NE(KOBU_GetMsgLength(rig.session.channels["data"], &length), 0);
    EXPECT_EQ(KOBU_GdbPoll(rig.session.driver, 0), KOBU_GDB_EGONE);
}

// Servers that cannot be used give an error naming the address and leave
// nothing registered.
TEST(GdbDriver, UnusableServersAreRefusedAtAttach) {
    struct Case {
        const char *what;
        void (*set)(FakeGdbConfig *);
        int32_t code;
    } cases[] = {
        {"never answers", [](FakeGdbConfig *c) { c->silent = true; }, KOBU_GDB_ETIMEOUT},
        {"sends garbage", [](FakeGdbConfig *c) { c->garbageReplies = true; }, KOBU_GDB_ENOTGDB},
        {"goes away mid-packet", [](FakeGdbConfig *c) { c->closeMidReply = true; }, KOBU_GDB_ENOTGDB},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FirmwareRig rig(false, k.set);
        rig.session.options.timeoutMs = 300;
        HpidRecord *entry = nullptr;
        ASSERT_EQ(KOBU_Init("b", "c", &rig.session.hpid, &entry), 0);
        test_support::KeepHandle(rig.session.hpid);
        EXPECT_EQ(KOBU_GdbAttach(rig.session.hpid, FakeGdbAddress(&rig.server).c_str(), &rig.session.options,
                                 &rig.session.driver),
                  k.code);
        EXPECT_EQ(rig.session.driver, nullptr);
        std::string error = KOBU_GdbLastError();
        EXPECT_NE(error.find(FakeGdbAddress(&rig.server)), std::string::npos) << error;
        uint32_t none = 0;
        EXPECT_EQ(KOBU_Command(rig.session.hpid, 0, nullptr, 0, nullptr, &none), -1);
    }
}

// A control block of another version is told apart from no block at all.
TEST(GdbDriver, BlockOfAnotherVersionIsRefusedAsSuch) {
    FirmwareRig rig;
    rig.Firmware([] { return kobu_cb.control.version = 2; });
    rig.session.options.timeoutMs = 300;
    EXPECT_FALSE(rig.Attach());
    HpidRecord *entry = nullptr;
    HpidRecord *hpid = nullptr;
    ASSERT_EQ(KOBU_Init("b", "c", &hpid, &entry), 0);
    test_support::KeepHandle(hpid);
    KOBU_GdbDriver *d = nullptr;
    EXPECT_EQ(KOBU_GdbAttach(hpid, FakeGdbAddress(&rig.server).c_str(), &rig.session.options, &d), KOBU_GDB_EVERSION);
    EXPECT_NE(std::string(KOBU_GdbLastError()).find("version"), std::string::npos) << KOBU_GdbLastError();
    rig.Firmware([] { return kobu_cb.control.version = 1; });
    std::memset((void *)kobu_cb.control.magic, 0, 16);
    EXPECT_EQ(KOBU_GdbAttach(hpid, FakeGdbAddress(&rig.server).c_str(), &rig.session.options, &d), KOBU_GDB_ENOBLOCK);
}

// A record whose length makes no sense: reported, skipped to the write
// offset, and the ring goes on working.
TEST(GdbDriver, BrokenUpRingRecordIsSkippedAndReported) {
    FirmwareRig rig;
    ASSERT_TRUE(rig.Attach()) << rig.session.error;
    rig.Firmware([] {
        kobu_write(kobu_channel_at(0), "good", 4);
        // A record of 3 bytes, shorter than its own header.
        uint32_t at = kobu_cb.up.write, bad[2] = {3, kCbAddress + CB_BYTES};
        std::memcpy(&kobu_cb.up_bytes[at], bad, 8);
        kobu_cb.up.write = at + 8;
        return 0;
    });
    OnePoll(rig);
    KOBU_GdbStatistics st;
    KOBU_GdbStats(rig.session.driver, &st);
    EXPECT_EQ(st.brokenRecords, 1u);
    EXPECT_NE(std::string(KOBU_GdbError(rig.session.driver)).find("up ring"), std::string::npos);
    EXPECT_EQ(rig.Firmware([] { return kobu_cb.up.read == kobu_cb.up.write; }), true);
    std::vector<std::vector<uint8_t>> got;
    GdbSession::TakeMessages(rig.session.channels["data"], &got);
    ASSERT_EQ(got.size(), 1u);
    rig.Firmware([] { return kobu_write(kobu_channel_at(0), "next", 4); });
    OnePoll(rig);
    GdbSession::TakeMessages(rig.session.channels["data"], &got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::vector<uint8_t>({'n', 'e', 'x', 't'}));

    // A read offset out of step (not a multiple of 4): the same skip.
    rig.Firmware([] {
        kobu_write(kobu_channel_at(0), "lost", 4);
        kobu_cb.up.read = kobu_cb.up.read + 2;
        return 0;
    });
    OnePoll(rig);
    KOBU_GdbStats(rig.session.driver, &st);
    EXPECT_EQ(st.brokenRecords, 2u);
    EXPECT_EQ(rig.Firmware([] { return kobu_cb.up.read == kobu_cb.up.write; }), true);
    rig.Firmware([] { return kobu_write(kobu_channel_at(0), "last", 4); });
    OnePoll(rig);
    GdbSession::TakeMessages(rig.session.channels["data"], &got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], std::vector<uint8_t>({'l', 'a', 's', 't'}));
}

// A firmware that starts again sets its block up anew (our token gone, the
// boot count one more): the driver reports the reset once and takes the
// block again.
TEST(GdbDriver, RestartIsReportedOnceAndBlockTakenAgain) {
    FirmwareRig rig;
    ASSERT_TRUE(rig.Attach()) << rig.session.error;
    OnePoll(rig);
    EXPECT_EQ(rig.session.resetsSeen, 0);
    rig.Firmware([] { return kobu_init(kChannels, 2); });
    OnePoll(rig);
    OnePoll(rig);
    EXPECT_EQ(rig.session.resetsSeen, 1);
    KOBU_GdbStatistics st;
    KOBU_GdbStats(rig.session.driver, &st);
    EXPECT_EQ(st.bootCount, 2u);
    EXPECT_NE(rig.Firmware([] { return kobu_cb.control.host_token; }), 0u);
    rig.Firmware([] { return kobu_write(kobu_channel_at(0), "boot", 4); });
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(rig.session.PollUntil([&] {
        GdbSession::TakeMessages(rig.session.channels["data"], &got);
        return !got.empty();
    }, 5)) << rig.session.error;
    EXPECT_EQ(got.back(), std::vector<uint8_t>({'b', 'o', 'o', 't'}));
}

} // namespace
