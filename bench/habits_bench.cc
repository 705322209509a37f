// habits_bench.cc - the server driven by a host's real habits: several
// messages waiting per read, the read request's intake on the way to the
// target, many open channels, whole record files played back and the channel
// server feeding a loopback client. Each case interleaves the server with its
// baselines batch by batch in one process (the order of the sides rotating),
// and counts the heap allocations of the server's side with a counting
// malloc. Every group ends with lines "RATIO <label> <value>", "NS <name>
// <ns per message>" and "ALLOC <name> <per message>"; bench/habits_medians.sh
// runs the program several times and takes the medians.
//   kobu_habits_bench              every group, each in a forked child
//   kobu_habits_bench <group> ...  one group; further flags go to Google Benchmark
// Groups: waiting host2target channels playback serve.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_world.h"
#include "kobu_serve.h"

// ---- counting malloc ----------------------------------------------------------
// Every allocation of this process passes here; only those made while
// gCountAllocations is set are counted (the server's side of a measured batch).
// A sanitizer build keeps the sanitizer's own allocator: the counts read 0
// there and stand for nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOBU_BENCH_NO_COUNTING_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KOBU_BENCH_NO_COUNTING_MALLOC 1
#endif

namespace {
bool gCountAllocations = false;
uint64_t gAllocations = 0;
}  // namespace

#ifndef KOBU_BENCH_NO_COUNTING_MALLOC
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

extern "C" void *malloc(size_t n) {
    if (gCountAllocations) ++gAllocations;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t count, size_t n) {
    if (gCountAllocations) ++gAllocations;
    return __libc_calloc(count, n);
}
extern "C" void *realloc(void *p, size_t n) {
    if (gCountAllocations) ++gAllocations;
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }
#endif

namespace {

using bench::kInputAddress;
using bench::kOutputAddress;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds per message of every side of every case, and the allocations per
// message of the server's sides: sums over every run of the benchmark (Google
// Benchmark's short runs that size the final one weigh little beside it).
struct Tally {
    double seconds = 0;
    double messages = 0;
    double allocations = 0;
};
std::map<std::string, Tally> gTallies;

// What reading the steady clock twice costs, in seconds: taken off each
// timed batch.
double ClockReadSeconds() {
    constexpr int kSamples = 10000;
    Clock::duration total{};
    for (int i = 0; i < kSamples; ++i) {
        Clock::time_point t0 = Clock::now();
        total += Clock::now() - t0;
    }
    return std::chrono::duration<double>(total).count() / kSamples;
}

// Adds a side's batches to its tally and returns the tally's seconds per message.
double AddTally(const std::string &name, double seconds, double messages, double allocations) {
    Tally &t = gTallies[name];
    t.seconds += seconds;
    t.messages += messages;
    t.allocations += allocations;
    return t.seconds / t.messages;
}

// A benchmark measures the normal path only: any error the server queued
// marks it failed, with the first reason.
// (The count of KOBU_GetErrCount is since load: the queue is what tells.)
void RequireNoErrors(benchmark::State &state) {
    const char *text = KOBU_GetErrStr();
    if (text == nullptr) return;
    state.SkipWithError(text);
    while (KOBU_GetErrStr() != nullptr) {
    }
}

// Empties the error queue (reports of a set-up, not of the measured path).
void DrainErrors() {
    while (KOBU_GetErrStr() != nullptr) {
    }
}

// Like RequireNoErrors, but reports that the store paused the targets' data
// flow (a host 64 messages of 4 KiB behind reaches the store's last free
// chunk) are counted as the benchmark's "pauses" counter instead of failing
// it, and the resumes that follow them are expected.
void RequireNoErrorsButPauses(benchmark::State &state) {
    int pauses = 0;
    const char *failure = nullptr;
    std::string text;
    while (const char *report = KOBU_GetErrStr()) {
        if (std::strstr(report, "Data Flow has been paused") != nullptr) {
            ++pauses;
        } else if (std::strstr(report, "Data Flow has resumed") != nullptr) {
            continue;
        } else if (failure == nullptr) {
            text = report;
            failure = text.c_str();
        }
    }
    if (failure != nullptr) state.SkipWithError(failure);
    state.counters["pauses"] = pauses;
}

// One turn of an interleaved case: each of the count sides once, the order
// rotated by the turn number; each side's time is added to spent[side], and
// the allocations of side 0 (the server's) to *allocations. False when a
// side failed.
template <typename Run>
bool TimeTurn(size_t count, int64_t turns, const Run &run, std::vector<Clock::duration> *spent, uint64_t *allocations) {
    bool ok = true;
    for (size_t turn = 0; turn < count; ++turn) {
        size_t side = (turn + static_cast<size_t>(turns)) % count;
        gAllocations = 0;
        gCountAllocations = side == 0;
        Clock::time_point t0 = Clock::now();
        if (!run(side)) ok = false;
        (*spent)[side] += Clock::now() - t0;
        gCountAllocations = false;
        if (side == 0) *allocations += gAllocations;
    }
    return ok;
}

// Runs the sides of one case interleaved: each turn times one batch of each
// side (side(i) does the batch's work and returns false on failure), the
// order rotating every turn. Side 0 is the server's and its allocations are
// counted. Each side's time and messages are added to gTallies[name/side];
// the allocations per message of side 0 become the benchmark's "allocs/msg"
// counter. messagesPerBatch: messages one call of a side carries;
// tolerateFlowPauses: see RequireNoErrorsButPauses.
void Interleave(benchmark::State &state, const std::string &name, const std::vector<std::string> &sides,
                const std::function<bool(size_t)> &run, int64_t messagesPerBatch, bool tolerateFlowPauses = false) {
    static const double clock = ClockReadSeconds();
    std::vector<Clock::duration> spent(sides.size());
    int64_t turns = 0;
    uint64_t allocations = 0;
    bool failed = false;
    while (!failed && state.KeepRunningBatch(messagesPerBatch)) {
        if (!TimeTurn(sides.size(), turns, run, &spent, &allocations)) failed = true;
        ++turns;
    }
    if (failed) state.SkipWithError("a side failed");
    if (turns == 0) return;
    double messages = static_cast<double>(turns * messagesPerBatch);
    for (size_t side = 0; side < sides.size(); ++side) {
        AddTally(name + "/" + sides[side], Seconds(spent[side]) - clock * static_cast<double>(turns), messages,
                 side == 0 ? static_cast<double>(allocations) : 0);
    }
    state.counters["allocs/msg"] = static_cast<double>(allocations) / messages;
    state.counters["ns/msg"] = (Seconds(spent[0]) / static_cast<double>(turns) - clock) / messagesPerBatch * 1e9;
    if (tolerateFlowPauses) {
        RequireNoErrorsButPauses(state);
    } else {
        RequireNoErrors(state);
    }
}

// ---- memory-mode world -----------------------------------------------------------

using bench::MemoryWorld;

// Main buffers large enough for the 4096-byte messages of the waiting group.
MemoryWorld &Memory() { return bench::Memory(8192); }

// ---- end to end with messages waiting -------------------------------------------

// waiting messages through the intake, then one KOBU_Read of all of them
// into a buffer of waiting * payload bytes; against memcpy of each payload
// into the same destination layout (the same payload bytes, the source and
// the destination at fixed page offsets).
void Waiting(benchmark::State &state, uint32_t payload, uint32_t waiting) {
    MemoryWorld &world = Memory();
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> out(static_cast<size_t>(payload) * waiting);
    // The baseline's destination, page-aligned, laid out as the host's buffer,
    // and its source, the same payload bytes at 64 bytes into a page. (The
    // payload inside the heap vector of the raw message, copied to a heap
    // vector at whatever offsets the earlier cases left, made a 4 KiB
    // memcpy() take up to 1.7 us on this machine, 20 times its time in a
    // fresh process: the limit must not move with the heap.)
    auto pageAligned = [](std::vector<uint8_t> &block) {
        return block.data() + (4096 - reinterpret_cast<uintptr_t>(block.data()) % 4096) % 4096;
    };
    std::vector<uint8_t> destinationBlock(out.size() + 4096);
    uint8_t *destinationStart = pageAligned(destinationBlock);
    std::vector<uint8_t> sourceBlock(payload + 64 + 4096);
    uint8_t *source = pageAligned(sourceBlock) + 64;
    std::memcpy(source, raw.data() + 8, payload);
    // Rounds per timed batch: at least 64 messages a batch.
    const uint32_t rounds = std::max<uint32_t>(1, 64 / waiting);
    auto run = [&](size_t side) {
        bool ok = true;
        for (uint32_t round = 0; round < rounds; ++round) {
            if (side == 1) {
                for (uint32_t i = 0; i < waiting; ++i) {
                    std::memcpy(destinationStart + static_cast<size_t>(i) * payload, source, payload);
                }
                benchmark::DoNotOptimize(destinationStart);
                benchmark::ClobberMemory();
                continue;
            }
            for (uint32_t i = 0; i < waiting; ++i) ok = bench::SendThroughIntake(world.hpid, raw) && ok;
            int32_t got = 0;
            ok = KOBU_Read(world.input, static_cast<int32_t>(out.size()), out.data(), &got) == 0 && ok;
        }
        return ok;
    };
    std::string name = "Waiting/" + std::to_string(payload) + "/" + std::to_string(waiting);
    Interleave(state, name, {"kobu", "memcpy"}, run, static_cast<int64_t>(waiting) * rounds, true);
    for (uint32_t i = 0; i < waiting; ++i) {
        if (std::memcmp(out.data() + static_cast<size_t>(i) * payload, raw.data() + 8, payload) != 0) {
            state.SkipWithError("payload changed on the way");
            break;
        }
    }
}

// ---- host to target with the read request ---------------------------------------

// The target's read request through KOBU_Process_Buffer, the host's write and
// the driver's poll; against memcpy of the same bytes.
void HostToTargetRound(benchmark::State &state, uint32_t payload) {
    MemoryWorld &world = Memory();
    if (world.output == nullptr) {
        uint32_t noOutput = 0;
        KOBU_Command(world.hpid, 1, nullptr, 0, nullptr, &noOutput);
        if (KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_OUTPUT, "out", kOutputAddress, &world.output, 0) != 0) {
            state.SkipWithError("output channel not opened");
            return;
        }
    }
    uint32_t pid = bench::ProcIdOf(world.hpid);
    std::vector<uint8_t> request = bench::FramedReadRequest(pid, kOutputAddress, payload);
    std::vector<uint8_t> data(payload, 0x5a);
    std::vector<uint8_t> destination(payload);
    int32_t inBuffer = 0;
    constexpr int64_t kBatch = 16;
    auto run = [&](size_t side) {
        bool ok = true;
        for (int64_t i = 0; i < kBatch; ++i) {
            if (side == 0) {
                ok = bench::QueueRequests(request, 1) && bench::WriteAndDeliver(world.output, pid, data, &inBuffer) && ok;
            } else {
                std::memcpy(destination.data(), data.data(), payload);
                benchmark::DoNotOptimize(destination.data());
                benchmark::ClobberMemory();
            }
        }
        return ok;
    };
    Interleave(state, "HostToTargetRound/" + std::to_string(payload), {"kobu", "memcpy"}, run, kBatch);
    if (inBuffer != 0) state.SkipWithError("bytes left behind");
}

// ---- many open input channels -----------------------------------------------------

// count input channels. share: channel i on address base + 4 i, one message
// to each per round, each reading its own; otherwise every channel on base,
// one message per round that every channel reads. The time is
// per message delivered to a channel. Channels are opened on first use and
// kept (a processor's channels stay with it); each case opens its own set.
void Channels(benchmark::State &state, uint32_t count, bool share) {
    MemoryWorld &world = Memory();
    constexpr uint32_t kPayload = 64;
    static std::map<std::pair<uint32_t, bool>, std::vector<void *>> opened;
    std::vector<void *> &channels = opened[{count, share}];
    // The world's own channel would read everything too: close it for this group.
    if (world.input != nullptr) {
        KOBU_CloseChannel(world.input);
        world.input = nullptr;
    }
    // Earlier cases' channels are closed, so that only count channels are open.
    for (auto &[key, list] : opened) {
        if (&list == &channels) continue;
        for (void *c : list) KOBU_CloseChannel(c);
        list.clear();
    }
    // Addresses of this case's own: a channel opened starts at the oldest data
    // held, so a channel on an address of an earlier case would read that
    // case's messages again and stay behind.
    uint32_t base = (share ? 0x1000000u : 0x2000000u) + count * 0x10000u;
    for (uint32_t i = 0; i < count; ++i) {
        void *channel = nullptr;
        uint32_t address = share ? base + 4 * i : base;
        if (KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_INPUT, "c", address, &channel, 0) != 0) {
            state.SkipWithError("channel not opened");
            return;
        }
        channels.push_back(channel);
    }
    std::vector<std::vector<uint8_t>> raws;
    for (uint32_t i = 0; i < (share ? count : 1); ++i) raws.push_back(bench::RawMessage(share ? base + 4 * i : base, kPayload));
    std::vector<uint8_t> out(kPayload);
    auto run = [&](size_t) {
        for (const std::vector<uint8_t> &raw : raws) {
            if (!bench::SendThroughIntake(world.hpid, raw)) return false;
        }
        int32_t got = 0;
        for (void *channel : channels) {
            if (KOBU_Read(channel, kPayload, out.data(), &got) != 0) return false;
        }
        return true;
    };
    // Untimed rounds first, until the store has passed the data of earlier
    // cases (three chunks): new channels start at the oldest data held, and
    // until it is released the store may pause the flow once.
    for (uint32_t round = 0; round < 1 + 3 * 250000 / (count * (8 + kPayload)) + 2; ++round) {
        if (!run(0)) {
            state.SkipWithError("warm-up round failed");
            return;
        }
    }
    DrainErrors();
    std::string name = std::string("Channels/") + (share ? "share/" : "all/") + std::to_string(count);
    Interleave(state, name, {"kobu"}, run, count);
    for (void *c : channels) KOBU_CloseChannel(c);
    channels.clear();
}

// ---- playback ---------------------------------------------------------------------------

struct FileWorld {
    HpidRecord *hpid = nullptr;
    std::string directory;
    void *input = nullptr;
};

FileWorld &Files() {
    static FileWorld world;
    if (world.hpid != nullptr) return world;
    world.directory = bench::MakeScratchDirectory();
    std::atexit([] { bench::RemoveScratchDirectory(world.directory); });
    world.hpid = bench::NewProcessor();
    if (world.hpid == nullptr || KOBU_SetMainBufferConfig(world.hpid, 65536 + 1024, 4, 0) != 0) std::exit(1);
    return world;
}

// Messages per playback file: about fileMiB MiB of records, at least 64.
uint32_t PlaybackMessages(uint32_t payload, uint32_t fileMiB) {
    return std::max<uint32_t>(64, (fileMiB << 20) / (8 + payload));
}

// A record file of PlaybackMessages(payload, fileMiB) messages; its path.
std::string WritePlaybackFile(const FileWorld &world, uint32_t payload, uint32_t fileMiB) {
    std::string path = world.directory + "/play" + std::to_string(payload) + ".kob";
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> framed = bench::FramedMessage(1, kInputAddress, raw.data() + 8, payload);
    framed.resize(8 + payload);
    FILE *f = std::fopen(path.c_str(), "wb");
    const uint8_t version[4] = {2, 0, 0, 0};
    bool ok = f != nullptr && std::fwrite(version, 1, 4, f) == 4;
    for (uint32_t i = 0; ok && i < PlaybackMessages(payload, fileMiB); ++i) ok = std::fwrite(framed.data(), 1, framed.size(), f) == framed.size();
    if (f == nullptr || !ok || std::fclose(f) != 0) std::exit(1);
    return path;
}

// The whole file played back through a channel (one KOBU_Read per message),
// against one read() per message and against 256 KiB read() blocks of the
// same file; the time is per message. The file holds about fileMiB MiB; the
// case is named Playback/<payload> at 8 MiB, else Playback/<payload>/<fileMiB>MiB.
void Playback(benchmark::State &state, uint32_t payload, uint32_t fileMiB) {
    FileWorld &world = Files();
    if (world.input != nullptr) KOBU_CloseChannel(world.input);
    KOBU_Disable(world.hpid);
    std::string path = WritePlaybackFile(world, payload, fileMiB);
    if (KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 0) != 0 || KOBU_Enable(world.hpid) != 0 ||
        KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_INPUT, "in", kInputAddress, &world.input, 0) != 0) {
        state.SkipWithError("playback set-up failed");
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t messages = PlaybackMessages(payload, fileMiB);
    std::vector<uint8_t> out(payload);
    std::vector<uint8_t> message(8 + payload);
    std::vector<uint8_t> block(256 * 1024);
    uint64_t fileBytes = 4 + static_cast<uint64_t>(messages) * (8 + payload);
    auto run = [&](size_t side) {
        if (side == 0) {
            KOBU_Rewind(world.input);
            int32_t got = 0;
            for (uint32_t i = 0; i < messages; ++i) {
                if (KOBU_Read(world.input, static_cast<int32_t>(payload), out.data(), &got) != 0) return false;
            }
            return true;
        }
        if (lseek(fd, side == 1 ? 4 : 0, SEEK_SET) < 0) return false;
        if (side == 1) {
            for (uint32_t i = 0; i < messages; ++i) {
                if (read(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return false;
            }
            return true;
        }
        uint64_t total = 0;
        for (;;) {
            ssize_t n = read(fd, block.data(), block.size());
            if (n < 0) return false;
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
        }
        return total == fileBytes;
    };
    std::string name = "Playback/" + std::to_string(payload) + (fileMiB == 8 ? "" : "/" + std::to_string(fileMiB) + "MiB");
    Interleave(state, name, {"kobu", "read", "block"}, run, messages);
    close(fd);
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    if (std::memcmp(out.data(), raw.data() + 8, payload) != 0) state.SkipWithError("payload changed on the way");
}

// ---- the channel server ----------------------------------------------------------------

// A loopback TCP reader on a thread of its own: connects, then counts every
// byte received until the connection closes, touching one byte in 64 as a
// client that looks at the data would.
struct LoopbackReader {
    int fd = -1;
    std::atomic<uint64_t> received{0};
    uint64_t touched = 0;
    std::thread thread;
};

// Connects reader to 127.0.0.1:port and starts its thread; false when the
// connection fails (reader then untouched but fd).
bool StartReader(LoopbackReader *reader, uint16_t port) {
    reader->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (reader->fd < 0 || connect(reader->fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return false;
    reader->thread = std::thread([reader] {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            ssize_t n = recv(reader->fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            uint64_t s = 0;
            for (ssize_t i = 0; i < n; i += 64) s += buffer[static_cast<size_t>(i)];
            reader->touched += s;
            reader->received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
    });
    return true;
}

void StopReader(LoopbackReader *reader) {
    if (reader->fd >= 0) shutdown(reader->fd, SHUT_RDWR);
    if (reader->thread.joinable()) reader->thread.join();
    if (reader->fd >= 0) close(reader->fd);
    reader->fd = -1;
}

// A listening socket on 127.0.0.1 with a free port; -1 on failure.
int ListenLoopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Messages already in the store (a batch through the intake, untimed), then:
// side 0 the channel server delivers them to a loopback client (KOBU_ServePoll
// with timeout 0 until the client has every byte); side 1 the host reads the
// same messages on a channel of its own, a message per KOBU_Read as the
// server does; side 2 the same bytes sent to a loopback client in 64 KiB
// send()s. The time is per message.
void Serve(benchmark::State &state, uint32_t payload) {
    MemoryWorld &world = Memory();
    // 64 KiB a batch: one of the server's 64 KiB sends (it sends a queue
    // once it holds 64 KiB, or once a millisecond), and the batch is held
    // twice (by the served channel and by the host's) within the store's
    // 750 KB.
    const uint32_t kMessages = (64u << 10) / payload;
    // The server reads a channel of its own on the same address: the host's
    // side reads world.input, so each side takes the whole batch.
    void *servedChannel = nullptr;
    KOBU_Server *server = nullptr;
    uint16_t servedPort = 0;
    // A channel opened starts at the oldest data held: KOBU_Flush drops what
    // earlier runs left, so that the client gets exactly the batches timed.
    if (KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_INPUT, "served", kInputAddress, &servedChannel, 0) != 0 ||
        KOBU_Flush(servedChannel) != 0 || KOBU_ServeCreate(nullptr, &server) != KOBU_SERVE_OK ||
        KOBU_ServeChannel(server, world.hpid, servedChannel, "in", 0, 0, &servedPort) != KOBU_SERVE_OK) {
        state.SkipWithError("server set-up failed");
        KOBU_ServeDestroy(server);
        if (servedChannel != nullptr) KOBU_CloseChannel(servedChannel);
        return;
    }
    LoopbackReader served;
    LoopbackReader raw;
    uint16_t rawPort = 0;
    int listener = ListenLoopback(&rawPort);
    bool ready = StartReader(&served, servedPort) && listener >= 0 && StartReader(&raw, rawPort);
    int sender = ready ? accept(listener, nullptr, nullptr) : -1;
    // The server accepts on its poll.
    uint32_t clients = 0;
    for (int i = 0; ready && i < 1000 && clients == 0; ++i) {
        KOBU_ServePoll(server, 1);
        KOBU_ServeClients(server, servedChannel, &clients);
    }
    if (!ready || sender < 0 || clients == 0) {
        state.SkipWithError("loopback clients not connected");
    } else {
        std::vector<uint8_t> message = bench::RawMessage(kInputAddress, payload);
        std::vector<uint8_t> bytes(static_cast<size_t>(kMessages) * payload);
        for (uint32_t i = 0; i < kMessages; ++i) std::memcpy(bytes.data() + static_cast<size_t>(i) * payload, message.data() + 8, payload);
        std::vector<uint8_t> out(payload);
        uint64_t servedWant = 0;
        uint64_t rawWant = 0;
        // The intake of each turn's batch is done outside the timing; the
        // server reads it through its own handle of the channel, the host's
        // side through world.input, so both sides take the same batch.
        auto fill = [&] {
            for (uint32_t i = 0; i < kMessages; ++i) {
                if (!bench::SendThroughIntake(world.hpid, message)) return false;
            }
            return true;
        };
        auto run = [&](size_t side) {
            if (side == 0) {
                servedWant += bytes.size();
                for (int spins = 0; served.received.load(std::memory_order_acquire) < servedWant; ++spins) {
                    if (KOBU_ServePoll(server, 0) != KOBU_SERVE_OK || spins > 100000000) return false;
                }
            } else if (side == 1) {
                int32_t got = 0;
                for (uint32_t i = 0; i < kMessages; ++i) {
                    if (KOBU_Read(world.input, static_cast<int32_t>(payload), out.data(), &got) != 0) return false;
                }
            } else {
                rawWant += bytes.size();
                for (size_t at = 0; at < bytes.size();) {
                    ssize_t n = send(sender, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at), 0);
                    if (n <= 0) return false;
                    at += static_cast<size_t>(n);
                }
                while (raw.received.load(std::memory_order_acquire) < rawWant) {
                }
            }
            return true;
        };
        std::vector<Clock::duration> spent(3);
        static const char *const kSides[3] = {"kobu", "read", "tcp"};
        int64_t turns = 0;
        uint64_t allocations = 0;
        bool failed = false;
        while (!failed && state.KeepRunningBatch(kMessages)) {
            if (!fill()) failed = true;
            if (!TimeTurn(3, turns, run, &spent, &allocations)) failed = true;
            ++turns;
        }
        if (failed) state.SkipWithError("a side failed");
        // Exactly the bytes of the batches: none lost, none sent twice.
        if (!failed && (served.received.load() != servedWant || raw.received.load() != rawWant)) {
            state.SkipWithError("the clients received other byte counts than were sent");
        }
        if (turns > 0) {
            double messages = static_cast<double>(turns * kMessages);
            std::string name = "Serve/" + std::to_string(payload);
            for (size_t side = 0; side < 3; ++side) {
                AddTally(name + "/" + kSides[side], Seconds(spent[side]), messages,
                         side == 0 ? static_cast<double>(allocations) : 0);
            }
            state.counters["allocs/msg"] = static_cast<double>(allocations) / messages;
            state.counters["ns/msg"] = Seconds(spent[0]) / messages * 1e9;
        }
        RequireNoErrors(state);
    }
    if (sender >= 0) close(sender);
    if (listener >= 0) close(listener);
    KOBU_ServeRemove(server, servedChannel);
    KOBU_ServeDestroy(server);
    KOBU_CloseChannel(servedChannel);
    StopReader(&served);
    StopReader(&raw);
}

// ---- groups and ratios ---------------------------------------------------------------------

// A ratio: throughput of subject over baseline (baseline seconds / subject
// seconds), or, with time set, subject seconds over baseline seconds.
struct Ratio {
    std::string label;
    std::string subject;
    std::string baseline;
    bool time = false;
};

struct Group {
    std::function<void()> registerAll;
    std::vector<Ratio> ratios;
};

const uint32_t kSizes[] = {16, 256, 1024, 4096};

std::map<std::string, Group> Groups() {
    std::map<std::string, Group> groups;
    Group &waiting = groups["waiting"];
    waiting.registerAll = [] {
        for (uint32_t payload : kSizes) {
            for (uint32_t n : {1u, 2u, 8u, 64u}) {
                std::string name = "Waiting/" + std::to_string(payload) + "/" + std::to_string(n);
                benchmark::RegisterBenchmark(name.c_str(), Waiting, payload, n);
            }
        }
    };
    for (uint32_t payload : kSizes) {
        for (uint32_t n : {1u, 2u, 8u, 64u}) {
            std::string name = "Waiting/" + std::to_string(payload) + "/" + std::to_string(n);
            waiting.ratios.push_back({"e2e " + std::to_string(payload) + " B, " + std::to_string(n) + " waiting vs memcpy",
                                      name + "/kobu", name + "/memcpy"});
        }
    }
    waiting.ratios.push_back({"4096 B / 1024 B, 64 waiting, time per byte", "Waiting/4096/64/kobu", "Waiting/1024/64/kobu", true});

    Group &h2t = groups["host2target"];
    h2t.registerAll = [] {
        for (uint32_t payload : kSizes) {
            benchmark::RegisterBenchmark(("HostToTargetRound/" + std::to_string(payload)).c_str(), HostToTargetRound, payload);
        }
    };
    for (uint32_t payload : kSizes) {
        std::string name = "HostToTargetRound/" + std::to_string(payload);
        h2t.ratios.push_back({"h2t with request " + std::to_string(payload) + " B vs memcpy", name + "/kobu", name + "/memcpy"});
    }

    Group &channels = groups["channels"];
    channels.registerAll = [] {
        for (bool share : {true, false}) {
            for (uint32_t count : {1u, 10u, 100u, 1000u}) {
                std::string name = std::string("Channels/") + (share ? "share/" : "all/") + std::to_string(count);
                benchmark::RegisterBenchmark(name.c_str(), Channels, count, share);
            }
        }
    };
    for (const char *kind : {"share", "all"}) {
        for (uint32_t count : {10u, 100u, 1000u}) {
            std::string base = std::string("Channels/") + kind + "/";
            channels.ratios.push_back({std::to_string(count) + " vs 1 channels (" + kind + "), time per message",
                                       base + std::to_string(count) + "/kobu", base + "1/kobu", true});
        }
    }

    Group &playback = groups["playback"];
    static const uint32_t kPlaybackSizes[] = {16, 256, 1024, 4096, 16384, 65000};
    playback.registerAll = [] {
        for (uint32_t payload : kPlaybackSizes) {
            benchmark::RegisterBenchmark(("Playback/" + std::to_string(payload)).c_str(), Playback, payload, 8u)
                ->Iterations(1)
                ->Repetitions(5);
        }
        // How the cost follows the file's size: 1024-byte messages, 1 and 64 MiB.
        for (uint32_t fileMiB : {1u, 64u}) {
            std::string name = "Playback/1024/" + std::to_string(fileMiB) + "MiB";
            benchmark::RegisterBenchmark(name.c_str(), Playback, 1024u, fileMiB)->Iterations(1)->Repetitions(5);
        }
    };
    for (uint32_t fileMiB : {1u, 64u}) {
        std::string name = "Playback/1024/" + std::to_string(fileMiB) + "MiB";
        playback.ratios.push_back({"playback 1024 B, " + std::to_string(fileMiB) + " MiB file vs read() per message",
                                   name + "/kobu", name + "/read"});
        playback.ratios.push_back({"playback 1024 B, " + std::to_string(fileMiB) + " MiB file vs 256 KiB blocks",
                                   name + "/kobu", name + "/block"});
    }
    for (uint32_t payload : kPlaybackSizes) {
        std::string name = "Playback/" + std::to_string(payload);
        playback.ratios.push_back({"playback " + std::to_string(payload) + " B vs read() per message", name + "/kobu", name + "/read"});
        playback.ratios.push_back({"playback " + std::to_string(payload) + " B vs 256 KiB blocks", name + "/kobu", name + "/block"});
    }

    Group &serve = groups["serve"];
    serve.registerAll = [] {
        for (uint32_t payload : {16u, 1024u}) {
            benchmark::RegisterBenchmark(("Serve/" + std::to_string(payload)).c_str(), Serve, payload);
        }
    };
    for (uint32_t payload : {16u, 1024u}) {
        std::string name = "Serve/" + std::to_string(payload);
        serve.ratios.push_back({"serve " + std::to_string(payload) + " B vs host's own reads", name + "/kobu", name + "/read"});
        serve.ratios.push_back({"serve " + std::to_string(payload) + " B vs raw TCP 64 KiB sends", name + "/kobu", name + "/tcp"});
    }
    return groups;
}

// Prints the group's ratios, times and allocation counts as lines that
// bench/habits_medians.sh reads: "RATIO label<TAB>value", "NS name<TAB>ns per
// message", "ALLOC name<TAB>allocations per message".
void PrintSummary(const std::string &group, const std::vector<Ratio> &ratios) {
    std::printf("\nSummary (%s)\n", group.c_str());
    for (const Ratio &ratio : ratios) {
        auto subject = gTallies.find(ratio.subject);
        auto baseline = gTallies.find(ratio.baseline);
        if (subject == gTallies.end() || baseline == gTallies.end() || subject->second.messages == 0 ||
            baseline->second.messages == 0) {
            std::printf("RATIO %s\tmissing\n", ratio.label.c_str());
            continue;
        }
        double s = subject->second.seconds / subject->second.messages;
        double b = baseline->second.seconds / baseline->second.messages;
        // Time per byte of the 4096/1024 comparison: 4 times the bytes per message.
        if (ratio.label.find("time per byte") != std::string::npos) b *= 4;
        std::printf("RATIO %s\t%.3f\n", ratio.label.c_str(), ratio.time ? s / b : b / s);
    }
    for (const auto &[name, t] : gTallies) {
        if (t.messages == 0) continue;
        std::printf("NS %s\t%.1f\n", name.c_str(), t.seconds / t.messages * 1e9);
        if (name.find("/kobu") != std::string::npos) std::printf("ALLOC %s\t%.3f\n", name.c_str(), t.allocations / t.messages);
    }
}

int RunGroup(const std::string &name, const Group &group) {
    bench::UsePrivateTraceSettings();
    group.registerAll();
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary(name, group.ratios);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::map<std::string, Group> groups = Groups();
    return bench::RunGroupsApart(argc, argv, {"waiting", "host2target", "channels", "playback", "serve"},
                                 [&](const std::string &name) { return RunGroup(name, groups[name]); });
}
