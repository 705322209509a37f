// fake_gdb_server.h - a scripted GDB server on 127.0.0.1, in a thread of the test process.
//
// It plays a target halted on connection, like QEMU's stub: 'c' runs it
// (runStep is called over and over), the interrupt byte halts it with
// T02thread:01;, '?' answers T05thread:01; (or S05), and a packet that
// arrives while it runs halts it, is dropped and gets only the stop reply,
// unless memoryWhileRunning serves packets while it runs. Memory goes
// through the test's callbacks. Fault options make it misbehave in the ways
// real servers and links do. One connection at a time; after one ends the
// next is accepted.
//
// The callbacks are called on the server thread under server->mutex; a test
// that takes FakeGdbLock may look at the target's state safely. Set the
// config before FakeGdbStart, or change it under the lock.
#ifndef KOBU_TESTS_GDB_FAKE_GDB_SERVER_H
#define KOBU_TESTS_GDB_FAKE_GDB_SERVER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeGdbConfig {
    // ---- the target
    // Memory; false (or no callback) answers E14.
    std::function<bool(uint32_t address, uint8_t *out, uint32_t length)> read;
    std::function<bool(uint32_t address, const uint8_t *data, uint32_t length)> write;
    // One step of the running target; false when it stops on its own (the
    // server sends stopReply). Without it a running target idles.
    std::function<bool()> runStep;
    // qRcmd with the decoded command: output (sent as 'O' packets) and true
    // for OK, false for E01. Without it qRcmd gets an empty reply.
    std::function<bool(const std::string &command, std::string *output)> monitor;
    // Sees every packet first (decoded payload); true when it set the reply
    // (which may hold any bytes; the server escapes them).
    std::function<bool(const std::string &packet, std::string *reply)> handle;
    std::string stopReply = "T05thread:01;";  // sent when runStep stops the target
    uint32_t maxReadLength = 2048;            // longer 'm' get E22 (QEMU)

    // ---- the server
    uint32_t packetSize = 0x1000;     // offered in qSupported; 0: not offered
    bool offerNoAck = false;          // offers QStartNoAckMode+ and accepts it
    bool memoryWhileRunning = false;  // serves packets while the target runs (else QEMU's halt-and-drop)
    bool plainDetachFails = false;    // 'D' gets E22 (QEMU); 'D;1' always works
    bool stopReplyS = false;          // '?' answers S05 instead of T05thread:01;

    // ---- faults. Those with a count apply to packets whose first letter
    // is in faultLetters ("" = every packet).
    std::string faultLetters;
    bool runLengthReplies = false;  // runs of 4 or more equal characters run-length encoded
    bool escapeAll = false;         // every byte of every reply escaped, not only # $ } *
    bool byteAtATime = false;       // everything sent one byte per write, with bytePauseUs between
    int bytePauseUs = 50;
    std::string inject;            // a packet ("T05thread:01;", "O4869", "%Stop:T05;") sent ahead of...
    bool injectBeforeAck = false;  // ...the acknowledgement instead of ahead of the reply,
    int injectCount = 1;           // ...for this many matching packets (negative: every one)
    std::string strayBytes;        // bytes sent as they are ahead of every reply to a matching packet
    int nakPackets = 0;            // the first N matching packets answered '-' and dropped
    int corruptReplies = 0;        // the first N replies (retransmissions too) to matching packets get a bad checksum
    int closeAfterPackets = -1;    // after N matching packets served, the next one closes the connection (-1: never)
    bool closeMidReply = false;   // the first reply to a matching packet is cut in the middle and the connection closed
    bool garbageReplies = false;  // matching packets get garbageLength bytes of non-packet text as the reply
    size_t garbageLength = 20000;
    bool silent = false;  // accepts, reads and never sends anything
};

struct FakeGdbStats {
    uint64_t packets[256] = {};  // packets received (retransmissions too), by first letter
    uint64_t interrupts = 0;     // 0x03 bytes
    uint64_t bytesReceived = 0;
    uint64_t acks = 0, naks = 0;  // '+' and '-' received
    uint64_t badChecksums = 0;    // packets received with a bad checksum
    uint64_t connections = 0;
    uint64_t steps = 0;  // runStep calls
};

struct FakeGdbServer {
    FakeGdbConfig config;
    std::mutex mutex;  // guards everything below and the callbacks' state
    FakeGdbStats stats;
    std::deque<std::string> log;  // the latest packets received, decoded (at most logLimit)
    size_t logLimit = 1000;
    bool running = false;  // the target's state
    // Fault budgets used so far.
    int injected = 0, naked = 0, corrupted = 0, served = 0;
    bool cutDone = false;

    uint16_t port = 0;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;

    FakeGdbServer() = default;
    FakeGdbServer(const FakeGdbServer &) = delete;
    FakeGdbServer &operator=(const FakeGdbServer &) = delete;
    ~FakeGdbServer();
};

// Listens on 127.0.0.1 (a free port, in server->port) and starts the server
// thread. False (nothing started) when a socket call fails.
bool FakeGdbStart(FakeGdbServer *server);

// Ends the thread and closes every socket; a stopped server is left as is.
void FakeGdbStop(FakeGdbServer *server);

// Holds the server's mutex: the target and the statistics may be read.
std::unique_lock<std::mutex> FakeGdbLock(FakeGdbServer *server);

// Copies of the statistics and of the log, taken under the lock.
FakeGdbStats FakeGdbSnapshot(FakeGdbServer *server);
std::vector<std::string> FakeGdbLog(FakeGdbServer *server);

// "127.0.0.1:port".
std::string FakeGdbAddress(const FakeGdbServer *server);

#endif
