// qemu_firmware_test.cc - the driver against a real QEMU running the example firmware.
//
// Each test starts its own QEMU (ended by its PID when the test ends, also
// when it fails) and checks every byte that crosses, in both directions, on
// both transports: the counter, the sine table and the text lines the
// firmware streams, host data echoed back whole and partial, the flow
// paused by a full host store and resumed, a target reset, and a detach
// that leaves the target running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "control_block.h"
#include "fw_control.h"
#include "gdb_session.h"
#include "qemu_target.h"
#include "rsp_client.h"

namespace {

#ifdef KOBU_FIRMWARE_ELF
const char *kElf = KOBU_FIRMWARE_ELF;
#else
const char *kElf = "";
#endif

const uint32_t kRamStart = 0x20000000u;
const uint32_t kRamLength = 0x400000u;

uint32_t ControlAddress() { return ElfSymbol(kElf, "fw_control"); }

uint32_t FwField(size_t offset) { return ControlAddress() + (uint32_t)offset; }

std::string DebugLine(GdbSession &s) {
    KOBU_GdbStatistics st;
    KOBU_GdbStats(s.driver, &st);
    return "polls " + std::to_string(st.polls) + " messages " + std::to_string(st.messages) + " bytes " +
           std::to_string(st.messageBytes) + " payload " + std::to_string(s.Word(FwField(offsetof(struct fw_control, payload)))) +
           " loops " + std::to_string(s.Word(FwField(offsetof(struct fw_control, loops))));
}

// Starts QEMU and a session on it with the given transport.
void StartSession(QemuTarget *qemu, GdbSession *s, uint32_t transport) {
    ASSERT_TRUE(StartQemu(qemu, kElf, false)) << qemu->error;
    s->options.ramStart = kRamStart;
    s->options.ramLength = kRamLength;
    s->options.transport = transport;
    ASSERT_TRUE(s->Start(qemu->address)) << s->error;
}

// The counter's u32 values, in order, from its messages.
std::vector<uint32_t> CounterValues(const std::vector<std::vector<uint8_t>> &messages) {
    std::vector<uint32_t> v;
    for (const auto &m : messages)
        for (size_t i = 0; i + 4 <= m.size(); i += 4) {
            uint32_t x;
            std::memcpy(&x, m.data() + i, 4);
            v.push_back(x);
        }
    return v;
}

void ExpectConsecutive(const std::vector<uint32_t> &v, uint32_t first) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != first + i) {
            ADD_FAILURE() << "counter value " << i << " is " << v[i] << ", expected " << first + i;
            return;
        }
}

// The sine stream: 32 i16 samples per message, a 256-entry table of amplitude
// 32767 continuing cyclically from entry 0.
void ExpectSine(const std::vector<std::vector<uint8_t>> &messages) {
    size_t k = 0;
    for (const auto &m : messages) {
        ASSERT_EQ(m.size(), 64u);
        for (size_t i = 0; i < 32; ++i, ++k) {
            int16_t s;
            std::memcpy(&s, m.data() + 2 * i, 2);
            double want = 32767.0 * std::sin(2.0 * M_PI * (double)(k % 256) / 256.0);
            ASSERT_NEAR(s, want, 1.0) << "sample " << k;
        }
    }
}

void ExpectLogLines(const std::vector<std::vector<uint8_t>> &messages) {
    long last = -1;
    for (const auto &m : messages) {
        std::string line(m.begin(), m.end());
        // The mailbox carries whole words: a line arrives padded with NULs.
        while (!line.empty() && line.back() == '\0') line.pop_back();
        ASSERT_EQ(line.rfind("tick ", 0), 0u) << line;
        ASSERT_EQ(line.back(), '\n') << line;
        long n = std::stol(line.substr(5));
        ASSERT_GT(n, last) << line;
        last = n;
    }
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)gen();
    return v;
}

// Writes data to echo-in: whole 256-byte transfers, then the rest as a
// partial one (KOBU_Flush); the firmware sends every transfer back on echo.
void SendEcho(GdbSession *s, const std::vector<uint8_t> &data) {
    void *out = s->channels["echo-in"];
    size_t sent = 0;
    ASSERT_TRUE(s->PollUntil([&] {
        while (sent < data.size()) {
            int32_t pending = 0;
            size_t n = data.size() - sent;
            if (KOBU_Write(out, (int32_t)n, data.data() + sent, &pending) != 0) return false;
            sent += n;
        }
        return true;
    })) << s->error;
    // What does not fill the target's request goes as a partial transfer.
    if (data.size() % 256 != 0) {
        int32_t status = 0;
        ASSERT_TRUE(s->PollUntil([&] { return KOBU_Write_Status(out, &status) == 0 && status < 0; })) << s->error;
        ASSERT_EQ(KOBU_Flush(out), 0);
    }
}

// The whole two-way check on one transport.
void CarryEveryByte(uint32_t transport) {
    QemuTarget qemu;
    GdbSession s;
    ASSERT_NO_FATAL_FAILURE(StartSession(&qemu, &s, transport));
    uint32_t used = 0;
    KOBU_GdbTransport(s.driver, &used);
    EXPECT_EQ(used, transport);
    ASSERT_EQ(s.channels.size(), 7u);

    std::map<std::string, std::vector<std::vector<uint8_t>>> got;
    std::vector<std::string> inputs = {"counter", "sine", "log", "echo"};
    ASSERT_TRUE(s.Collect(inputs, &got, [&] { return got["counter"].size() >= 64 && got["log"].size() >= 3; })) << s.error;

    std::vector<uint8_t> data = RandomBytes(256 * 3 + 100, transport);
    ASSERT_NO_FATAL_FAILURE(SendEcho(&s, data));
    size_t echoed = 0;
    ASSERT_TRUE(s.Collect(inputs, &got, [&] {
        echoed = 0;
        for (const auto &m : got["echo"]) echoed += m.size();
        return echoed >= data.size();
    })) << s.error;

    std::vector<uint8_t> back;
    for (const auto &m : got["echo"]) back.insert(back.end(), m.begin(), m.end());
    ASSERT_EQ(got["echo"].size(), 4u) << "three whole transfers and a partial one";
    EXPECT_EQ(got["echo"][3].size(), 100u);
    EXPECT_EQ(back, data);
    ExpectConsecutive(CounterValues(got["counter"]), 0);
    ExpectSine(got["sine"]);
    ExpectLogLines(got["log"]);
    EXPECT_EQ(s.Word(FwField(offsetof(struct fw_control, errors))), 0u);
    KOBU_GdbStatistics st;
    KOBU_GdbStats(s.driver, &st);
    EXPECT_EQ(st.targetDropped, 0u);
    EXPECT_EQ(st.resets, 0u);
    EXPECT_EQ(st.brokenRecords, 0u);
    EXPECT_EQ(GdbSession::DrainErrors(), std::vector<std::string>{});
}

TEST(QemuFirmware, RingCarriesEveryByteBothWays) { CarryEveryByte(KOBU_GDB_TRANSPORT_RING); }

TEST(QemuFirmware, MailboxCarriesEveryByteBothWays) { CarryEveryByte(KOBU_GDB_TRANSPORT_MAILBOX); }

// A host that stops reading fills the store; the server pauses the flow, the
// firmware waits, and once the host reads again the flow resumes with not
// one counter value lost.
TEST(QemuFirmware, FlowPausesAndResumesWithoutLoss) {
    QemuTarget qemu;
    GdbSession s;
    ASSERT_NO_FATAL_FAILURE(StartSession(&qemu, &s, KOBU_GDB_TRANSPORT_RING));
    // Long counter messages and no pause between loops fill the store fast.
    s.SetWord(FwField(offsetof(struct fw_control, payload)), 1016);
    s.SetWord(FwField(offsetof(struct fw_control, delay)), 0);
    for (const char *idle : {"sine", "log", "echo", "bench-up"}) KOBU_CloseChannel(s.channels[idle]);
    uint32_t cb = 0;
    KOBU_GdbControlBlock(s.driver, &cb);

    ASSERT_TRUE(s.PollUntil([] { return KOBU_IsFlowHalted() == 1; }, 60)) << s.error << DebugLine(s);
    EXPECT_EQ(s.Word(cb + CB_FLOW), 0u);
    KOBU_GdbStatistics before, after;
    for (int i = 0; i < 5; ++i) s.Poll(5); // what was under way when the pause came
    KOBU_GdbStats(s.driver, &before);
    for (int i = 0; i < 20; ++i) s.Poll(5);
    KOBU_GdbStats(s.driver, &after);
    EXPECT_EQ(after.messages, before.messages) << "the firmware sent while paused";
    EXPECT_GT(after.polls, before.polls);

    std::map<std::string, std::vector<std::vector<uint8_t>>> got;
    ASSERT_TRUE(s.Collect({"counter"}, &got, [&] { return KOBU_IsFlowHalted() == 0 && s.Word(cb + CB_FLOW) == 1; }, 60))
        << s.error;
    size_t atResume = got["counter"].size();
    ASSERT_TRUE(s.Collect({"counter"}, &got, [&] { return got["counter"].size() >= atResume + 50; })) << s.error;
    ExpectConsecutive(CounterValues(got["counter"]), 0);
    auto errors = GdbSession::DrainErrors();
    for (const auto &e : errors) EXPECT_EQ(e.find("Host Buffers"), std::string::npos) << e;
}

// "!reset" makes the firmware reset the processor; the driver sees the new
// boot count, the host passes the reset on, and the new run streams from 0.
TEST(QemuFirmware, TargetResetIsReportedAndStreamsStartAgain) {
    QemuTarget qemu;
    GdbSession s;
    ASSERT_NO_FATAL_FAILURE(StartSession(&qemu, &s, KOBU_GDB_TRANSPORT_RING));
    std::map<std::string, std::vector<std::vector<uint8_t>>> got;
    ASSERT_TRUE(s.Collect({"counter"}, &got, [&] { return got["counter"].size() >= 10; })) << s.error;
    KOBU_GdbStatistics st;
    KOBU_GdbStats(s.driver, &st);
    EXPECT_EQ(st.bootCount, 1u);

    const char cmd[] = "!reset";
    ASSERT_NO_FATAL_FAILURE(SendEcho(&s, std::vector<uint8_t>(cmd, cmd + 6)));
    ASSERT_TRUE(s.PollUntil([&] { return s.resetsSeen == 1; })) << s.error;
    KOBU_GdbStats(s.driver, &st);
    EXPECT_EQ(st.bootCount, 2u);
    EXPECT_EQ(st.resets, 1u);

    // The reset dropped what the channels held; the new run counts from 0
    // and echoes again.
    got.clear();
    ASSERT_TRUE(s.Collect({"counter"}, &got, [&] { return got["counter"].size() >= 10; })) << s.error;
    ExpectConsecutive(CounterValues(got["counter"]), 0);
    std::vector<uint8_t> data = RandomBytes(256, 7);
    ASSERT_NO_FATAL_FAILURE(SendEcho(&s, data));
    ASSERT_TRUE(s.Collect({"echo"}, &got, [&] { return !got["echo"].empty(); })) << s.error;
    EXPECT_EQ(got["echo"][0], data);
}

// A firmware reached through its three mailbox words only (no control block
// in use): the server's own mailbox path, one message per poll, and success
// for flow requests.
TEST(QemuFirmware, MailboxWordsWithoutControlBlock) {
    QemuTarget qemu;
    ASSERT_TRUE(StartQemu(&qemu, kElf, false)) << qemu.error;
    // Find the block and make the firmware use its mailbox, as a firmware
    // that has only the mailbox would.
    uint32_t cb = ElfSymbol(kElf, "kobu_cb");
    ASSERT_NE(cb, 0u);
    {
        RspClient c;
        RspInit(&c);
        ASSERT_EQ(RspConnect(&c, qemu.address.c_str(), 2000), 0) << c.error;
        uint32_t mailbox = 2;
        ASSERT_EQ(RspWriteMemory(&c, cb + CB_ACTIVE, &mailbox, 4), 0) << c.error;
        ASSERT_EQ(RspDetach(&c), 0) << c.error;
    }
    GdbSession s;
    s.options.mailbox[0] = cb + CB_MB_MSGPTR;
    s.options.mailbox[1] = cb + CB_MB_FLAG;
    s.options.mailbox[2] = cb + CB_MB_CHANWORD;
    ASSERT_TRUE(s.Start(qemu.address)) << s.error;
    uint32_t count = 1;
    KOBU_GdbChannelCount(s.driver, &count);
    EXPECT_EQ(count, 0u);
    uint32_t counterAddress = cb + CB_BYTES; // channel 0's descriptor follows the block
    void *counter = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(s.hpid, KOBU_CHANNEL_INPUT, "counter", counterAddress, &counter, 0), 0);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(s.PollUntil([&] {
        GdbSession::TakeMessages(counter, &got);
        return got.size() >= 20;
    })) << s.error;
    // The firmware counted on in its ring until the switch: consecutive from there.
    std::vector<uint32_t> values = CounterValues(got);
    ExpectConsecutive(values, values[0]);
}

// Detaching leaves the target running: the firmware's loop count goes on
// between two attachments.
TEST(QemuFirmware, DetachLeavesTargetRunning) {
    QemuTarget qemu;
    ASSERT_TRUE(StartQemu(&qemu, kElf, false)) << qemu.error;
    uint32_t loopsAt = FwField(offsetof(struct fw_control, loops));
    uint32_t first = 0, second = 0;
    {
        GdbSession s;
        s.options.ramStart = kRamStart;
        s.options.ramLength = kRamLength;
        ASSERT_TRUE(s.Start(qemu.address)) << s.error;
        for (int i = 0; i < 20; ++i) s.Poll(5);
        first = s.Word(loopsAt);
        s.End();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RspClient c;
    RspInit(&c);
    ASSERT_EQ(RspConnect(&c, qemu.address.c_str(), 2000), 0) << c.error;
    EXPECT_FALSE(c.running);
    ASSERT_EQ(RspReadMemory(&c, loopsAt, &second, 4), 0) << c.error;
    EXPECT_GT(second, first + 10) << "the firmware did not run after the detach";
    RspDetach(&c);
}

// A server that is not there: a clear error naming the address, nothing registered.
TEST(QemuFirmware, NoServerGivesErrorNamingAddress) {
    HpidRecord *hpid = nullptr, *entry = nullptr;
    ASSERT_EQ(KOBU_Init("b", "c", &hpid, &entry), 0);
    test_support::KeepHandle(hpid);
    KOBU_GdbOptions o;
    KOBU_GdbDefaults(&o);
    o.ramStart = kRamStart;
    o.ramLength = kRamLength;
    o.timeoutMs = 500;
    KOBU_GdbDriver *d = nullptr;
    QemuTarget qemu; // only for a port that nothing listens on
    EXPECT_EQ(KOBU_GdbAttach(hpid, "127.0.0.1:1", &o, &d), KOBU_GDB_ECONNECT);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(std::string(KOBU_GdbLastError()).find("127.0.0.1:1"), std::string::npos) << KOBU_GdbLastError();
    uint32_t none = 0;
    EXPECT_EQ(KOBU_Command(hpid, 0, nullptr, 0, nullptr, &none), -1) << "the processor stayed registered";
}

} // namespace
