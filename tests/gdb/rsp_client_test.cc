// rsp_client_test.cc - the RSP client against the fake GDB server: framing, faults, run state, errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/loopback_ports.h"
#include "fake_gdb_server.h"
#include "rsp_client.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the RSP client against a scripted server in the same process and checks the outcome from
// both ends: the client's status, error text and run state, and the server's packet counts, log
// and memory. A test builds a Rig, sets the server's config, and calls Connect, which starts the
// server thread and then attaches the client. From then on the two threads share the config, the
// memory and the target state, so later changes and looks go through the server's lock. Tables
// that build a Rig per case start each one with fresh counters and fault budgets.
constexpr uint32_t kBase = 0x20000000;
constexpr uint32_t kMemorySize = 0x10000;
constexpr uint32_t kZeroRun = 0x100;  // 256 zero bytes here: long runs for run-length replies

// A fake server in front of 64 KiB of target memory at kBase, and a client.
struct Rig {
    std::vector<uint8_t> memory;  // guarded by server.mutex while the server runs
    FakeGdbServer server;
    RspClient client;

    Rig() : memory(kMemorySize) {
        // The factor 131 is odd, so the 256 bytes of a page all differ, and adding i >> 8 makes
        // pages differ from each other: offset 0 holds 1 and offset 0x200 holds 3. Data taken from
        // a wrong address therefore shows up in a comparison.
        for (uint32_t i = 0; i < kMemorySize; ++i) memory[i] = (uint8_t)(i * 131 + (i >> 8) + 1);
        std::memset(memory.data() + kZeroRun, 0, 256);
        // The server calls this with its mutex already held, so the callback must not lock again;
        // std::mutex cannot be taken twice by one thread. Returning false makes the server answer
        // E14, which the client reports as RSP_ETARGET.
        server.config.read = [this](uint32_t address, uint8_t *out, uint32_t length) {
            if (!Inside(address, length)) return false;
            std::memcpy(out, memory.data() + (address - kBase), length);
            return true;
        };
        server.config.write = [this](uint32_t address, const uint8_t *data, uint32_t length) {
            if (!Inside(address, length)) return false;
            std::memcpy(memory.data() + (address - kBase), data, length);
            return true;
        };
        RspInit(&client);
    }
    // This body runs before the members are destroyed, so the server thread has ended before the
    // memory its callbacks use goes away.
    ~Rig() {
        RspClose(&client);
        FakeGdbStop(&server);
    }

    static bool Inside(uint32_t address, uint32_t length) {
        // The sum is taken in 64 bits because it can wrap in 32: 0xfffffff0 + 16 would become 0
        // and pass for an address below the end of the memory.
        return address >= kBase && (uint64_t)address + length <= (uint64_t)kBase + kMemorySize;
    }

    // Starts the server and connects the client to it.
    int Connect(int timeoutMs = 10000) {  // a safety net: a loaded machine may starve the fake server for seconds
        // A server that did not start gives a value different from RSP_ECONNECT, so a test that
        // fails here is not mistaken for one whose client was refused.
        if (!FakeGdbStart(&server)) return RSP_ECONNECT - 100;
        return RspConnect(&client, FakeGdbAddress(&server).c_str(), timeoutMs);
    }

    // Client errors start with the server's address, and the port is known only once the server
    // has started, so call this after Connect.
    std::string Prefix() const { return FakeGdbAddress(&server) + ": "; }
    FakeGdbStats Stats() { return FakeGdbSnapshot(&server); }
    bool ServerRunning() {
        auto lock = FakeGdbLock(&server);
        return server.running;
    }
    // Returns a copy made under the lock, so the caller can compare it while the server thread
    // goes on. The range must lie inside the target memory; it is not checked here.
    std::vector<uint8_t> Memory(uint32_t address, uint32_t length) {
        auto lock = FakeGdbLock(&server);
        return std::vector<uint8_t>(memory.begin() + (address - kBase), memory.begin() + (address - kBase) + length);
    }
};

// Waits (safety net only) until the fake target has made at least n steps.
bool StepsReach(Rig *rig, uint64_t n) {
    // Polls without sleeping; every pass takes the server's lock for a snapshot. The deadline
    // turns a target that never runs into a failed assertion instead of a hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
        if (rig->Stats().steps >= n) return true;
    return false;
}

// The client keeps the offered packet size within its own limits: 16 is raised to 64, 0x100000 is
// cut to kRspBufferSize - 4, and without an offer it uses 400.
TEST(RspConnect, NegotiatesPacketSizeNoAckModeAndStopState) {
    struct Case {
        const char *name;
        uint32_t offered;  // PacketSize in qSupported, 0: none
        bool offerNoAck;
        bool stopReplyS;
        uint32_t packetSize;  // what the client uses
    } cases[] = {
        {"QEMU's 4096", 0x1000, false, false, 0x1000},
        {"not offered", 0, false, false, 400},
        {"larger than the buffer", 0x100000, true, false, kRspBufferSize - 4},
        {"too small to use", 0x10, false, true, 64},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.server.config.packetSize = k.offered;
        rig.server.config.offerNoAck = k.offerNoAck;
        rig.server.config.stopReplyS = k.stopReplyS;
        ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
        EXPECT_EQ(rig.client.packetSize, k.packetSize);
        EXPECT_EQ(rig.client.noAck, k.offerNoAck);
        EXPECT_FALSE(rig.client.running);
        EXPECT_EQ(rig.client.lastStop.kind, k.stopReplyS ? 'S' : 'T');
        EXPECT_EQ(rig.client.lastStop.signal, 5);
        // Connecting asks '?', and the answer fills lastStop. It describes a state the client
        // asked for, not an event, so nothing may be left pending.
        EXPECT_FALSE(rig.client.stopPending);
        // Packets are counted by first letter with case kept: qSupported falls under 'q', so the
        // only packet counted here is QStartNoAckMode.
        EXPECT_EQ(rig.Stats().packets[(uint8_t)'Q'], k.offerNoAck ? 1u : 0u);

        // Every packet received is acknowledged unless no-ack mode is on. The
        // acknowledgement of a reply reaches the server before the next
        // packet, so after two reads it has seen those of qSupported, '?'
        // and the first read (with no-ack mode: qSupported and QStartNoAckMode only).
        uint8_t word[4];
        ASSERT_EQ(RspReadMemory(&rig.client, kBase, word, 4), RSP_OK) << rig.client.error;
        ASSERT_EQ(RspReadMemory(&rig.client, kBase, word, 4), RSP_OK) << rig.client.error;
        if (k.offerNoAck) {
            EXPECT_EQ(rig.Stats().acks, 2u);
        } else {
            // A lower bound only: the acknowledgement of the second read may or may not have
            // reached the server by now. In no-ack mode the count is exact, as no more are sent.
            EXPECT_GE(rig.Stats().acks, 3u);
        }
    }
}

// Memory travels as two hex digits per byte. With 256-byte packets a read reply carries 256 / 2 =
// 128 bytes, while an 'M' packet keeps 20 characters aside for its header and carries (256 - 20) /
// 2 = 118. So 1000 bytes take 8 reads but 9 writes. maxMemoryChunk lowers both limits when it is
// smaller.
TEST(RspMemory, SplitsReadsAndWritesIntoPacketsThatFit) {
    struct Case {
        const char *name;
        uint32_t packetSize;  // offered by the server
        uint32_t maxChunk;    // client.maxMemoryChunk
        uint32_t offset, length;
        uint64_t reads, writes;  // 'm' and 'M' packets
    } cases[] = {
        {"QEMU: 2048 per m, 2038 per M", 0x1000, 2048, 0, 5000, 3, 3},
        {"small packets", 256, 2048, 3, 1000, 8, 9},  // 128 per m, 118 per M
        {"chunk limit below the packet size", 0x1000, 100, 0, 1000, 10, 10},
        {"no packet size offered", 0, 2048, 1, 1000, 5, 6},  // 200 per m, 190 per M
        {"one unaligned byte", 0x1000, 2048, 0x777, 1, 1, 1},
        {"nothing", 0x1000, 2048, 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.server.config.packetSize = k.packetSize;
        ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
        rig.client.maxMemoryChunk = k.maxChunk;
        uint32_t address = kBase + k.offset;
        std::vector<uint8_t> data(k.length);
        for (uint32_t i = 0; i < k.length; ++i) data[i] = (uint8_t)(0xa5 ^ (i * 7));
        // Taken after connecting, so the difference further down counts only the memory packets.
        uint64_t sent = rig.client.packetsSent;

        ASSERT_EQ(RspWriteMemory(&rig.client, address, data.data(), k.length), RSP_OK) << rig.client.error;
        EXPECT_EQ(rig.Memory(address, k.length), data);
        // The extra byte is a guard: it must still be 0xee after the read. It also gives the
        // zero-length case a real buffer.
        std::vector<uint8_t> back(k.length + 1, 0xee);
        ASSERT_EQ(RspReadMemory(&rig.client, address, back.data(), k.length), RSP_OK) << rig.client.error;
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + k.length), data);
        EXPECT_EQ(back[k.length], 0xee) << "read past the end";

        FakeGdbStats stats = rig.Stats();
        EXPECT_EQ(stats.packets[(uint8_t)'m'], k.reads);
        EXPECT_EQ(stats.packets[(uint8_t)'M'], k.writes);
        // Together with the two counts above this shows that nothing else was sent; a length of 0
        // succeeds without any packet.
        EXPECT_EQ(rig.client.packetsSent - sent, k.reads + k.writes);
        for (const std::string &p : FakeGdbLog(&rig.server)) {
            if (p[0] == 'm') {
                // The request is short, but its reply has to fit the packet size: "m20000000,800"
                // asks for 2048 bytes, which come back as 4096 hex digits.
                EXPECT_LE(2 * std::stoul(p.substr(p.find(',') + 1), nullptr, 16), rig.client.packetSize) << p;
            }
            if (p[0] == 'M') {
                // Here the data is in the request itself, so the whole decoded packet is measured,
                // header included.
                EXPECT_LE(p.size(), rig.client.packetSize) << p.substr(0, 30);
            }
        }
    }
}

// Server and link faults the client rides through: the read still returns the right bytes.
TEST(RspFaults, SurvivableFaultsStillDeliverTheData) {
    struct Case {
        const char *name;
        std::function<void(FakeGdbConfig &)> configure;
        bool stopKept;       // a stop reply came in between and is pending
        uint64_t readsSeen;  // 'm' packets the server received (retransmissions included)
        uint64_t naksSeen;   // '-' the server received
    } cases[] = {
        {"run-length replies", [](FakeGdbConfig &c) { c.runLengthReplies = true; }, false, 1, 0},
        {"every byte escaped", [](FakeGdbConfig &c) { c.escapeAll = true; }, false, 1, 0},
        {"run-length and escapes", [](FakeGdbConfig &c) { c.escapeAll = c.runLengthReplies = true; }, false, 1, 0},
        {"one byte at a time",
         [](FakeGdbConfig &c) {
             c.byteAtATime = true;
             c.bytePauseUs = 20;
         },
         false, 1, 0},
        {"three NAKs of the packet", [](FakeGdbConfig &c) { c.nakPackets = 3; }, false, 4, 0},
        {"three bad checksums", [](FakeGdbConfig &c) { c.corruptReplies = 3; }, false, 1, 3},
        {"stop reply before the reply", [](FakeGdbConfig &c) { c.inject = "T05thread:01;"; }, true, 1, 0},
        {"stop reply before the acknowledgement",
         [](FakeGdbConfig &c) {
             c.inject = "T05thread:01;";
             // The stop arrives while the client still waits for '+', so that wait has to accept
             // and keep packets too, not only the wait for the reply.
             c.injectBeforeAck = true;
         },
         true, 1, 0},
        {"console output before the reply", [](FakeGdbConfig &c) { c.inject = "O48656c6c6f0a"; }, false, 1, 0},
        {"notification before the reply", [](FakeGdbConfig &c) { c.inject = "%Stop:T05thread:01;"; }, false, 1, 0},
        {"stray bytes before the reply", [](FakeGdbConfig &c) { c.strayBytes = std::string("\r\n+x#00-\x03", 9); },
         false, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.server.config.faultLetters = "m";  // connecting sends no 'm'
        k.configure(rig.server.config);
        ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
        uint64_t sent = rig.client.packetsSent;
        std::vector<uint8_t> got(0x300);
        // The range covers the 256 zero bytes at kZeroRun, which give 512 equal hex digits in a
        // row for the run-length cases.
        ASSERT_EQ(RspReadMemory(&rig.client, kBase, got.data(), 0x300), RSP_OK) << rig.client.error;
        EXPECT_EQ(got, rig.Memory(kBase, 0x300));
        // The client counts a packet once however often it is retransmitted, so this stays 1 even
        // where the server saw 4.
        EXPECT_EQ(rig.client.packetsSent - sent, 1u);
        FakeGdbStats stats = rig.Stats();
        // The two retry cases differ in who repeats. Three NAKs make the client send its packet
        // again, so the server sees 4 'm'. Three bad checksums make the client answer '-' and the
        // server repeat its reply, so there is 1 'm' and 3 NAKs.
        EXPECT_EQ(stats.packets[(uint8_t)'m'], k.readsSeen);
        EXPECT_EQ(stats.naks, k.naksSeen);
        EXPECT_EQ(rig.client.stopPending, k.stopKept);
        RspStop stop{};
        // Taking the stop clears it: the first call returns it, if there was one, and the second
        // call below must find nothing.
        EXPECT_EQ(RspTakeStop(&rig.client, &stop), k.stopKept);
        if (k.stopKept) {
            EXPECT_EQ(stop.kind, 'T');
        }
        EXPECT_FALSE(RspTakeStop(&rig.client, &stop));
        // The stream is still in step.
        uint8_t word[4];
        EXPECT_EQ(RspReadMemory(&rig.client, kBase + 0x1000, word, 4), RSP_OK) << rig.client.error;
    }
}

// Faults the client gives up on, with the status, the message and whether the connection stays.
TEST(RspFaults, FatalFaultsFailWithAMessageNamingTheServer) {
    // The retry limits sit one past those of the survivable table: three refusals or three bad
    // checksums are ridden through, the fourth ends the connection.
    struct Case {
        const char *name;
        std::function<void(FakeGdbConfig &)> configure;
        uint32_t address, length;  // the read that meets the fault
        int status;
        std::string message;  // after "127.0.0.1:PORT: "
        bool kept;            // the connection stays usable
    } cases[] = {
        {"four NAKs", [](FakeGdbConfig &c) { c.nakPackets = 4; }, kBase, 16, RSP_EPROTOCOL,
         "'m20000000,10' refused 4 times (bad checksum at the server)", false},
        {"four bad checksums", [](FakeGdbConfig &c) { c.corruptReplies = 4; }, kBase, 16, RSP_EPROTOCOL,
         "bad checksum 4 times in a row", false},
        {"bad checksum without acknowledgements",
         [](FakeGdbConfig &c) {
             c.offerNoAck = true;
             // One bad checksum is enough in this mode, since '-' is no longer available to ask
             // for the reply again.
             c.corruptReplies = 1;
         },
         kBase, 16, RSP_EPROTOCOL, "bad checksum (no retransmission without acknowledgements)", false},
        {"closed in the middle of the reply", [](FakeGdbConfig &c) { c.closeMidReply = true; }, kBase, 16, RSP_ECLOSED,
         "connection closed by the server in the middle of a packet", false},
        {"closed after two packets of three", [](FakeGdbConfig &c) { c.closeAfterPackets = 2; }, kBase, 3 * 2048,
         RSP_ECLOSED, "connection closed by the server", false},
        {"garbage instead of the reply", [](FakeGdbConfig &c) { c.garbageReplies = true; }, kBase, 16, RSP_EPROTOCOL,
         "garbage instead of a packet", false},
        {"error reply", [](FakeGdbConfig &) {}, 0x10000000, 16, RSP_ETARGET, "'E14' in reply to 'm10000000,10'", true},
        {"longer than QEMU's m", [](FakeGdbConfig &c) { c.maxReadLength = 1024; }, kBase, 2048, RSP_ETARGET,
         "'E22' in reply to 'm20000000,800'", true},
        {"reply of the wrong length",
         [](FakeGdbConfig &c) {
             // The comma expression sets the reply and yields true. For other packets the && stops
             // first and yields false, so the server answers them as usual and connecting still
             // works.
             c.handle = [](const std::string &p, std::string *r) { return p[0] == 'm' && (*r = "1234", true); };
         },
         kBase, 16, RSP_EPROTOCOL, "reply '1234' to 'm20000000,10' is not 16 hex bytes", false},
        {"reply that is not hex",
         [](FakeGdbConfig &c) {
             c.handle = [](const std::string &p, std::string *r) {
                 // The reply has the right length, 16 characters for 8 bytes, so only the check of
                 // the digits themselves can reject it.
                 return p[0] == 'm' && (*r = "0123456789abcdeX", true);
             };
         },
         kBase, 8, RSP_EPROTOCOL, "reply '0123456789abcdeX' to 'm20000000,8' is not 8 hex bytes", false},
        {"reply longer than the receive buffer",
         [](FakeGdbConfig &c) {
             c.handle = [](const std::string &p, std::string *r) {
                 return p[0] == 'm' && (*r = std::string(9000, 'a'), true);
             };
         },
         kBase, 16, RSP_EPROTOCOL, "packet longer than 8192 bytes", false},
        {"run-length reply decoding past the buffer",
         [](FakeGdbConfig &c) {
             // Run-length encoding makes the 9000 characters short on the wire, so the overflow
             // appears only while decoding. The case before sends them unencoded and overflows on
             // receiving.
             c.runLengthReplies = true;
             c.handle = [](const std::string &p, std::string *r) {
                 return p[0] == 'm' && (*r = std::string(9000, '0'), true);
             };
         },
         kBase, 16, RSP_EPROTOCOL, "broken escape or run-length sequence, or a packet decoding past 8192 bytes", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.server.config.faultLetters = "m";
        k.configure(rig.server.config);
        ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
        std::vector<uint8_t> got(k.length);
        EXPECT_EQ(RspReadMemory(&rig.client, k.address, got.data(), k.length), k.status);
        EXPECT_THAT(rig.client.error, StartsWith(rig.Prefix()));
        EXPECT_THAT(rig.client.error, HasSubstr(k.message));
        // An error reply is a complete, valid packet, so the stream is still in step and the
        // connection stays. After a protocol fault the position in the stream is no longer known,
        // and the client closes.
        EXPECT_EQ(rig.client.fd >= 0, k.kept);
        uint8_t word[4];
        // A closed client does not reconnect by itself: the next call fails with RSP_ECLOSED and
        // replaces the error text with "not connected".
        EXPECT_EQ(RspReadMemory(&rig.client, kBase, word, 4), k.kept ? RSP_OK : RSP_ECLOSED);
        if (!k.kept) {
            EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "not connected");
        }
    }
}

TEST(RspFaults, WritesTheServerRefusesAreTargetErrors) {
    Rig rig;
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    uint8_t data[600] = {1, 2, 3};
    // The second of three packets goes outside the memory: the first one stays written.
    uint32_t address = kBase + kMemorySize - 300;
    rig.client.maxMemoryChunk = 256;
    EXPECT_EQ(RspWriteMemory(&rig.client, address, data, sizeof data), RSP_ETARGET);
    // The message quotes the first 40 characters of the packet: the header "M2000ffd4,100:" is 14
    // of them and the other 26 are hex digits of zero bytes.
    EXPECT_EQ(std::string(rig.client.error),
              rig.Prefix() + "'E14' in reply to 'M2000ffd4,100:" + std::string(40 - 14, '0') + "...'");
    EXPECT_EQ(rig.Memory(address, 3), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(rig.Stats().packets[(uint8_t)'M'], 2u);
    EXPECT_GE(rig.client.fd, 0);
}

TEST(RspConnect, RefusedAndMalformedAddresses) {
    {
        RspClient c;
        RspInit(&c);
        std::string address = "127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort());
        EXPECT_EQ(RspConnect(&c, address.c_str(), 2000), RSP_ECONNECT);
        EXPECT_EQ(std::string(c.error), address + ": connection refused");
        EXPECT_LT(c.fd, 0);
        // IPv6 text is accepted as such (the failure is the connection, not the text).
        std::string v6 = "[::1]:" + std::to_string(test_support::FreeLoopbackPort());
        EXPECT_EQ(RspConnect(&c, v6.c_str(), 2000), RSP_ECONNECT);
        // Only the start of the message is compared, because the reason for the failure can depend
        // on whether the machine has IPv6.
        EXPECT_THAT(c.error, StartsWith(v6 + ": "));
    }
    // Host names are not resolved, the port must be 1 to 65535 with nothing after it, and brackets
    // go with IPv6 only. An IPv6 address without them is refused, since its last group could not
    // be told from a port.
    for (const char *bad :
         {"localhost:1234", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:12a", "1.2.3:1234",
          "[::1]1234", "[::1:1234", "[]:1234", ":1234", "[127.0.0.1]:1234", "::1:1234"}) {
        SCOPED_TRACE(bad);
        RspClient c;
        RspInit(&c);
        EXPECT_EQ(RspConnect(&c, bad, 2000), RSP_EARG);
        EXPECT_EQ(std::string(c.error),
                  std::string(bad) + ": not a numeric address and port (a.b.c.d:port or [v6]:port)");
        EXPECT_LT(c.fd, 0);
    }
    RspClient c;
    RspInit(&c);
    EXPECT_EQ(RspConnect(&c, std::string(80, '1').c_str(), 2000), RSP_EARG);
    EXPECT_EQ(RspConnect(&c, nullptr, 2000), RSP_EARG);
    // The address is well formed, so the timeout of 0 is the sole reason for the refusal.
    EXPECT_EQ(RspConnect(&c, "127.0.0.1:1", 0), RSP_EARG);
}

TEST(RspConnect, ServerThatNeverAnswersTimesOut) {
    Rig rig;
    rig.server.config.silent = true;
    // The TCP connection succeeds, as the connection count below shows; it is the first packet,
    // qSupported, that goes unanswered. A failure during this exchange closes the client again.
    EXPECT_EQ(rig.Connect(150), RSP_ETIMEOUT);
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "no acknowledgement of 'qSupported' within 150 ms");
    EXPECT_LT(rig.client.fd, 0);
    EXPECT_EQ(rig.Stats().connections, 1u);
}

// QEMU halts a running target on any packet, drops it and sends only the
// stop reply: a client wrongly told that memory works while the target runs
// keeps the stop reply and times out waiting for the acknowledgement.
TEST(RspRunState, PacketDroppedByARunningServerTimesOutAndKeepsTheStop) {
    Rig rig;
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    ASSERT_EQ(RspContinue(&rig.client), RSP_OK) << rig.client.error;
    // Set on the client only: the server's own option stays false, and this disagreement is what
    // the test is about. Without the flag the client would refuse the read with RSP_ERUNNING and
    // send nothing.
    rig.client.memoryWhileRunning = true;
    rig.client.timeoutMs = 200;
    uint8_t word[4];
    EXPECT_EQ(RspReadMemory(&rig.client, kBase, word, 4), RSP_ETIMEOUT);
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "no acknowledgement of 'm20000000,4' within 200 ms");
    EXPECT_FALSE(rig.client.running);
    RspStop stop{};
    // The pending stop outlives the connection: the time-out has closed the socket, yet the stop
    // can still be taken.
    ASSERT_TRUE(RspTakeStop(&rig.client, &stop));
    EXPECT_EQ(stop.kind, 'T');
    EXPECT_EQ(stop.signal, 2);
    EXPECT_FALSE(rig.ServerRunning());
    EXPECT_LT(rig.client.fd, 0);
}

TEST(RspRunState, HaltContinueAndStopsOnItsOwn) {
    Rig rig;
    int stepsLeft = -1;  // negative: never stops on its own
    // With a negative stepsLeft the target runs on and the counter stays untouched. Set to 500, it
    // returns false on the 500th call. It runs on the server thread under the lock, so the test
    // changes stepsLeft only while holding that lock.
    rig.server.config.runStep = [&stepsLeft] { return stepsLeft < 0 || --stepsLeft > 0; };
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    EXPECT_EQ(RspWaitStop(&rig.client, 10000), RSP_OK) << "a halted target returns at once";

    ASSERT_EQ(RspContinue(&rig.client), RSP_OK) << rig.client.error;
    EXPECT_TRUE(rig.client.running);
    ASSERT_TRUE(StepsReach(&rig, 100));
    EXPECT_TRUE(rig.ServerRunning());
    EXPECT_EQ(RspContinue(&rig.client), RSP_OK);
    EXPECT_EQ(rig.Stats().packets[(uint8_t)'c'], 1u) << "continuing a running target sends nothing";

    // Memory and commands are refused while it runs, without a packet.
    uint64_t sent = rig.client.packetsSent;
    uint8_t word[4] = {};
    char reply[64];
    EXPECT_EQ(RspReadMemory(&rig.client, kBase, word, 4), RSP_ERUNNING);
    EXPECT_THAT(rig.client.error, StartsWith(rig.Prefix()));
    EXPECT_EQ(RspWriteMemory(&rig.client, kBase, word, 4), RSP_ERUNNING);
    EXPECT_EQ(RspCommand(&rig.client, "g", 1, reply, sizeof reply), RSP_ERUNNING);
    EXPECT_EQ(RspMonitor(&rig.client, "reset"), RSP_ERUNNING);
    EXPECT_EQ(rig.client.packetsSent, sent);
    EXPECT_EQ(rig.Stats().packets[(uint8_t)'m'] + rig.Stats().packets[(uint8_t)'M'] + rig.Stats().packets[(uint8_t)'g'],
              0u);
    EXPECT_GE(rig.client.fd, 0);
    // RSP_OK does not mean that the target stopped, only that nothing failed. With a timeout of 0
    // it returns while the target still runs, so callers must look at client.running.
    EXPECT_EQ(RspWaitStop(&rig.client, 0), RSP_OK);
    EXPECT_TRUE(rig.client.running);

    ASSERT_EQ(RspHalt(&rig.client), RSP_OK) << rig.client.error;
    EXPECT_FALSE(rig.client.running);
    EXPECT_FALSE(rig.ServerRunning());
    EXPECT_EQ(rig.client.lastStop.kind, 'T');
    EXPECT_EQ(rig.client.lastStop.signal, 2);
    EXPECT_FALSE(rig.client.stopPending) << "the halt's own stop reply is not an event";
    EXPECT_EQ(RspHalt(&rig.client), RSP_OK);
    EXPECT_EQ(rig.Stats().interrupts, 1u) << "no interrupt to a halted target (QEMU would not answer)";
    ASSERT_EQ(RspReadMemory(&rig.client, kBase, word, 4), RSP_OK) << rig.client.error;

    // It stops on its own: RspWaitStop notices, RspTakeStop reports it once.
    struct StopCase {
        // The two digits after the letter are hexadecimal, so "S0b" is signal 11. For 'W' the same
        // field holds the exit status, and text after the digits, as in "X09;process:1", does not
        // change the result.
        const char *reply;
        char kind;
        uint8_t signal;
    } stops[] = {{"T05thread:01;", 'T', 5}, {"S0b", 'S', 11}, {"W2a", 'W', 0x2a}, {"X09;process:1", 'X', 9}};
    for (const StopCase &k : stops) {
        SCOPED_TRACE(k.reply);
        {
            auto lock = FakeGdbLock(&rig.server);
            rig.server.config.stopReply = k.reply;
            stepsLeft = 500;
        }
        ASSERT_EQ(RspContinue(&rig.client), RSP_OK) << rig.client.error;
        // At most 200 waits of 50 ms, about 10 s in all. The loop ends on the running flag, since
        // each wait may return RSP_OK without a stop.
        for (int i = 0; i < 200 && rig.client.running; ++i) ASSERT_EQ(RspWaitStop(&rig.client, 50), RSP_OK);
        EXPECT_FALSE(rig.client.running);
        RspStop stop{};
        ASSERT_TRUE(RspTakeStop(&rig.client, &stop));
        EXPECT_EQ(stop.kind, k.kind);
        EXPECT_EQ(stop.signal, k.signal);
        EXPECT_FALSE(RspTakeStop(&rig.client, &stop));
    }
    EXPECT_EQ(RspHalt(&rig.client), RSP_OK);
    // Still 1: the target had stopped by itself, so the halt just above sent no interrupt.
    EXPECT_EQ(rig.Stats().interrupts, 1u);
}

TEST(RspRunState, ServerWithMemoryWhileRunning) {
    Rig rig;
    // Both ends have to agree: this makes the server serve packets while running, and the client's
    // own flag below lifts its refusal to send them.
    rig.server.config.memoryWhileRunning = true;
    rig.server.config.runStep = [] { return true; };
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    rig.client.memoryWhileRunning = true;
    ASSERT_EQ(RspContinue(&rig.client), RSP_OK) << rig.client.error;
    uint8_t word[4] = {9, 8, 7, 6}, back[4] = {};
    ASSERT_EQ(RspWriteMemory(&rig.client, kBase + 8, word, 4), RSP_OK) << rig.client.error;
    ASSERT_EQ(RspReadMemory(&rig.client, kBase + 8, back, 4), RSP_OK) << rig.client.error;
    EXPECT_EQ(std::memcmp(word, back, 4), 0);
    EXPECT_TRUE(rig.client.running);
    EXPECT_TRUE(rig.ServerRunning());

    // The target stops while a reply is on its way: the stop comes first and is kept.
    {
        auto lock = FakeGdbLock(&rig.server);
        // Limits the injected stop to the next read. Config changes after Connect need the lock
        // because the server thread reads the same fields.
        rig.server.config.faultLetters = "m";
        rig.server.config.inject = "T05thread:01;";
    }
    ASSERT_EQ(RspReadMemory(&rig.client, kBase + 8, back, 4), RSP_OK) << rig.client.error;
    // The read succeeded and still changed the run state. The stop is left pending because the
    // client did not ask for it, unlike the one that answers RspHalt.
    EXPECT_FALSE(rig.client.running);
    EXPECT_TRUE(rig.client.stopPending);
    EXPECT_FALSE(rig.ServerRunning());
}

TEST(RspCommand, EscapesBothWaysAndReplyKinds) {
    // The payload holds the protocol's own characters '$', '#', '}' and '*', a NUL, the interrupt
    // byte 0x03, and a run of z long enough for run-length encoding. Taking the length from sizeof
    // keeps the bytes after the NUL, where a C string would end.
    static const char kEcho[] = "qEcho:a#b$c}d*e\0\xff\x03\x04}}**##$$zzzzzzzzzzzz}";
    const std::string binary(kEcho, sizeof kEcho - 1);
    for (bool escapeAll : {false, true}) {
        SCOPED_TRACE(escapeAll ? "every byte escaped" : "required escapes only");
        Rig rig;
        rig.server.config.escapeAll = escapeAll;
        rig.server.config.runLengthReplies = true;
        rig.server.config.handle = [](const std::string &p, std::string *r) {
            // rfind with position 0 tests for a prefix. Returning false leaves the packets of the
            // connect sequence to the server.
            if (p.rfind("qEcho:", 0) != 0) return false;
            *r = p.substr(6);
            return true;
        };
        ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
        char reply[64];
        ASSERT_EQ(RspCommand(&rig.client, binary.data(), binary.size(), reply, sizeof reply), RSP_OK)
            << rig.client.error;
        EXPECT_EQ(rig.Stats().badChecksums, 0u);
        EXPECT_EQ(FakeGdbLog(&rig.server).back(), binary);
        // The 6 is the length of "qEcho:", which the handler cuts off. The reply can contain NULs,
        // so replyLength gives its size, not the terminator that follows it.
        ASSERT_EQ(rig.client.replyLength, binary.size() - 6);
        EXPECT_EQ(std::string(reply, rig.client.replyLength), binary.substr(6));
        EXPECT_EQ(reply[rig.client.replyLength], 0);
    }

    Rig rig;
    rig.server.config.handle = [](const std::string &p, std::string *r) {
        if (p == "qBig")
            *r = std::string(100, 'x');
        else if (p == "qFail")
            *r = "E07";
        else
            return false;
        return true;
    };
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    char reply[64];
    // '?' is answered with a stop reply: the reply itself, not a pending stop.
    ASSERT_EQ(RspCommand(&rig.client, "?", 1, reply, sizeof reply), RSP_OK) << rig.client.error;
    EXPECT_STREQ(reply, "T05thread:01;");
    EXPECT_FALSE(rig.client.stopPending);
    ASSERT_EQ(RspCommand(&rig.client, "qUnknown", 8, reply, sizeof reply), RSP_OK) << rig.client.error;
    // An empty reply is how a server says it does not know a packet. RspCommand passes it on as a
    // success of length 0, so the caller has to check for it.
    EXPECT_EQ(rig.client.replyLength, 0u);
    EXPECT_EQ(RspCommand(&rig.client, "qFail", 5, reply, sizeof reply), RSP_ETARGET);
    // The error text of the server is copied to the caller even though the call fails.
    EXPECT_STREQ(reply, "E07");
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "'E07' in reply to 'qFail'");
    std::string tooLong(rig.client.packetSize + 1, 'q');
    // One byte over the packet size is refused before sending, so the connection stays open.
    EXPECT_EQ(RspCommand(&rig.client, tooLong.data(), tooLong.size(), reply, sizeof reply), RSP_EARG);
    EXPECT_GE(rig.client.fd, 0);
    EXPECT_EQ(RspCommand(&rig.client, "qBig", 4, reply, sizeof reply), RSP_EPROTOCOL);
    // One byte of the 64 is kept for the terminator, which leaves 63.
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "reply of 100 bytes to 'qBig' does not fit 63");
}

TEST(RspMonitor, OutputSkippedAndRefusals) {
    Rig rig;
    std::string seen;
    bool accept = true;
    rig.server.config.monitor = [&](const std::string &command, std::string *output) {
        seen = command;
        // The output comes as 'O' packets ahead of the final OK or E01. The client has to skip
        // them all and take only the last packet as the answer.
        for (int i = 0; i < 20; ++i) *output += "line of monitor output\n";
        return accept;
    };
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    ASSERT_EQ(RspMonitor(&rig.client, "reset halt"), RSP_OK) << rig.client.error;
    {
        auto lock = FakeGdbLock(&rig.server);
        EXPECT_EQ(seen, "reset halt");
        accept = false;
    }
    EXPECT_EQ(RspMonitor(&rig.client, "bogus"), RSP_ETARGET);
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "'E01' in reply to monitor command 'bogus'");
    {
        auto lock = FakeGdbLock(&rig.server);
        rig.server.config.monitor = nullptr;
    }
    // Without the callback qRcmd gets an empty reply. RspCommand would pass that as a success;
    // RspMonitor makes it a target error, so a reset that did not happen is not taken for one that
    // did.
    EXPECT_EQ(RspMonitor(&rig.client, "reset"), RSP_ETARGET);
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "monitor commands not supported (empty reply to qRcmd)");
    EXPECT_GE(rig.client.fd, 0);
}

TEST(RspDetach, PlainFormThenTheFallback) {
    // The client tries 'D' first and sends 'D;1' only when that is refused. A running target is
    // halted before either; the interrupt is a bare byte and not a packet, so it shows in the
    // interrupt count and not in the log.
    struct Case {
        const char *name;
        bool plainFails;
        bool runningFirst;
        std::vector<std::string> tail;  // the last packets the server saw
        uint64_t interrupts;
    } cases[] = {
        {"plain D accepted", false, false, {"?", "D"}, 0},
        {"QEMU: D refused, D;1 accepted", true, false, {"?", "D", "D;1"}, 0},
        {"running target halted first", true, true, {"c", "D", "D;1"}, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.server.config.plainDetachFails = k.plainFails;
        ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
        if (k.runningFirst) {
            ASSERT_EQ(RspContinue(&rig.client), RSP_OK) << rig.client.error;
        }
        ASSERT_EQ(RspDetach(&rig.client), RSP_OK) << rig.client.error;
        // Detaching closes the connection when it succeeds, and also when both forms are refused,
        // as the last part of this test shows.
        EXPECT_LT(rig.client.fd, 0);
        std::vector<std::string> log = FakeGdbLog(&rig.server);
        ASSERT_GE(log.size(), k.tail.size());
        EXPECT_EQ(std::vector<std::string>(log.end() - (long)k.tail.size(), log.end()), k.tail);
        EXPECT_EQ(rig.Stats().interrupts, k.interrupts);
        EXPECT_TRUE(rig.ServerRunning()) << "the target runs after a detach";
    }

    Rig rig;
    // Matches on the first letter, so 'D' and 'D;1' are both refused; the error then names the
    // second, the last one tried.
    rig.server.config.handle = [](const std::string &p, std::string *r) { return p[0] == 'D' && (*r = "E01", true); };
    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    EXPECT_EQ(RspDetach(&rig.client), RSP_ETARGET);
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "'E01' in reply to 'D;1'");
    EXPECT_LT(rig.client.fd, 0);
}

TEST(RspClient, ArgumentsAndClosedConnection) {
    Rig rig;
    uint8_t buffer[16];
    char reply[16];
    // The client has been initialised but never connected. Each call must report that, with "(no
    // address)" standing where the server's address would be.
    EXPECT_EQ(RspReadMemory(&rig.client, kBase, buffer, 4), RSP_ECLOSED);
    EXPECT_STREQ(rig.client.error, "(no address): not connected");
    EXPECT_EQ(RspHalt(&rig.client), RSP_ECLOSED);
    EXPECT_EQ(RspContinue(&rig.client), RSP_ECLOSED);
    EXPECT_EQ(RspDetach(&rig.client), RSP_ECLOSED);
    EXPECT_EQ(RspCommand(&rig.client, "?", 1, reply, sizeof reply), RSP_ECLOSED);

    ASSERT_EQ(rig.Connect(), RSP_OK) << rig.client.error;
    EXPECT_EQ(RspConnect(&rig.client, FakeGdbAddress(&rig.server).c_str(), 2000), RSP_EARG);
    EXPECT_GE(rig.client.fd, 0) << "a second connect leaves the first connection";
    uint64_t sent = rig.client.packetsSent;
    // 0xfffffff8 + 16 runs 8 bytes past 2^32, so the client refuses it without a packet.
    // 0xfffffff0 + 16 ends exactly at 2^32 and is allowed; that read is sent, and the server
    // refuses it.
    EXPECT_EQ(RspReadMemory(&rig.client, 0xfffffff8, buffer, 16), RSP_EARG);
    EXPECT_EQ(std::string(rig.client.error), rig.Prefix() + "range 0xfffffff8+16 passes the end of the address space");
    EXPECT_EQ(RspReadMemory(&rig.client, 0xfffffff0, buffer, 16), RSP_ETARGET) << "the last 16 bytes are a range";
    EXPECT_EQ(RspWriteMemory(&rig.client, kBase, nullptr, 4), RSP_EARG);
    EXPECT_EQ(RspReadMemory(&rig.client, kBase, nullptr, 0), RSP_OK);
    // The command is sent as hex, so 3000 characters become 6000 digits, more than the 4096 bytes
    // of a packet.
    EXPECT_EQ(RspMonitor(&rig.client, std::string(3000, 'x').c_str()), RSP_EARG);
    // The one packet is the read at 0xfffffff0; the other calls were decided inside the client.
    EXPECT_EQ(rig.client.packetsSent - sent, 1u);
    EXPECT_GE(rig.client.fd, 0);

    // A client closed after a failure connects again.
    {
        auto lock = FakeGdbLock(&rig.server);
        rig.server.config.faultLetters = "m";
        // Cuts only the first matching reply, so the same read goes through after the reconnect.
        rig.server.config.closeMidReply = true;
    }
    EXPECT_EQ(RspReadMemory(&rig.client, kBase, buffer, 4), RSP_ECLOSED);
    ASSERT_EQ(RspConnect(&rig.client, FakeGdbAddress(&rig.server).c_str(), 2000), RSP_OK) << rig.client.error;
    ASSERT_EQ(RspReadMemory(&rig.client, kBase, buffer, 4), RSP_OK) << rig.client.error;
    // Two and not three: the connect attempted on an open client never reached the server.
    EXPECT_EQ(rig.Stats().connections, 2u);
}

}  // namespace
