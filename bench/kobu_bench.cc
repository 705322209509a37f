// kobu_bench.cc - the server's hot paths measured against their physical
// limit. Every benchmark runs beside its baseline in the same process and the
// same run, and the summary printed at the end of each group gives the ratio
// and the target it is held to.
//
// The server's state is process-wide and partly one-way (processor numbers
// only grow, memory and file mode exclude each other while processors are
// enabled), so each group runs in a process of its own:
//   kobu_bench              every group, each in a forked child
//   kobu_bench <group> ...  one group; further flags go to Google Benchmark
// Groups: e2e buffer record playback host2target processors channels trace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_world.h"
#include "foundation/block_cache.h"
#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/trace.h"
#include "platform/platform.h"
#include "processors/processor_table.h"

namespace {

using bench::kInputAddress;
using bench::kOutputAddress;

const uint32_t kPayloads[] = {16, 256, 1024};
// Main buffers large enough for the largest payload and its 8-byte header.
constexpr int32_t kMainBufferSize = 2048;

// ---- checks shared by every benchmark ----------------------------------------

// A benchmark measures the normal path only: any error the server queued
// during the run marks the benchmark as failed, with the first reason.
void RequireNoErrors(benchmark::State &state) {
    if (KOBU_GetErrCount() == 0) return;
    const char *text = KOBU_GetErrStr();
    state.SkipWithError(text ? text : "the server reported an error");
    while (KOBU_GetErrStr() != nullptr) {
    }
}

bool SamePayload(const std::vector<uint8_t> &raw, const std::vector<uint8_t> &out) {
    return raw.size() == out.size() + 8 && std::memcmp(raw.data() + 8, out.data(), out.size()) == 0;
}

void Finish(benchmark::State &state, uint32_t payload) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
    RequireNoErrors(state);
}

// memcpy of the same bytes: the limit of every data path.
void Memcpy(benchmark::State &state, uint32_t payload) {
    std::vector<uint8_t> source(payload, 0x5a);
    std::vector<uint8_t> destination(payload);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), payload);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What reading the steady clock twice costs, in seconds: taken off the
// intervals that benchmarks time themselves.
double ClockReadSeconds() {
    constexpr int kSamples = 10000;
    std::chrono::steady_clock::duration total{};
    for (int i = 0; i < kSamples; ++i) {
        std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
        total += std::chrono::steady_clock::now() - t0;
    }
    return Seconds(total) / kSamples;
}

std::string Sized(const std::string &family, const std::string &kind, uint32_t payload);

// Time per message of benchmarks that time two things at once, by the names
// the summary's ratios use: one figure per repetition.
std::map<std::string, std::vector<double>> gPairedSeconds;

// ---- worlds ------------------------------------------------------------------

using bench::MemoryWorld;

MemoryWorld &Memory() { return bench::Memory(kMainBufferSize); }

// One message in through Start/Data/End, read out whole by the host.
bool IntakeAndRead(HpidRecord *hpid, void *input, const std::vector<uint8_t> &raw, std::vector<uint8_t> &out) {
    if (!bench::SendThroughIntake(hpid, raw)) return false;
    int32_t got = 0;
    return KOBU_Read(input, static_cast<int32_t>(out.size()), out.data(), &got) == 0;
}

// ---- target to host, memory mode ----------------------------------------------

void EndToEnd(benchmark::State &state, uint32_t payload) {
    MemoryWorld &world = Memory();
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> out(payload);
    for (auto _ : state) {
        if (!IntakeAndRead(world.hpid, world.input, raw, out)) {
            state.SkipWithError("message not carried");
            break;
        }
    }
    if (!SamePayload(raw, out)) state.SkipWithError("payload changed on the way");
    Finish(state, payload);
}

// End to end interleaved with its baseline, as HostToTargetPaired does: a
// batch of messages, then a batch of memcpy() of the same payload, the order
// swapped every batch. Sides go to the summary as E2EPaired/kobu/N and
// E2EPaired/memcpy/N.
void EndToEndPaired(benchmark::State &state, uint32_t payload) {
    constexpr int64_t kBatch = 16;
    MemoryWorld &world = Memory();
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> out(payload);
    std::vector<uint8_t> destination(payload);
    using Clock = std::chrono::steady_clock;
    double clock = ClockReadSeconds() / kBatch;  // per message
    Clock::duration spent[2] = {};
    int64_t batches = 0;
    bool failed = false;
    while (!failed && state.KeepRunningBatch(kBatch)) {
        for (int turn = 0; turn < 2; ++turn) {
            int side = static_cast<int>((turn + batches) % 2);
            Clock::time_point t0 = Clock::now();
            for (int64_t i = 0; i < kBatch; ++i) {
                if (side == 0) {
                    if (!IntakeAndRead(world.hpid, world.input, raw, out)) failed = true;
                } else {
                    std::memcpy(destination.data(), raw.data() + 8, payload);
                    benchmark::DoNotOptimize(destination.data());
                    benchmark::ClobberMemory();
                }
            }
            spent[side] += Clock::now() - t0;
        }
        ++batches;
    }
    if (failed) state.SkipWithError("message not carried");
    if (!SamePayload(raw, out)) state.SkipWithError("payload changed on the way");
    static const char *const kSides[] = {"kobu", "memcpy"};
    for (int side = 0; side < 2 && batches > 0; ++side) {
        gPairedSeconds[Sized("E2EPaired", kSides[side], payload)].push_back(
            Seconds(spent[side]) / static_cast<double>(batches * kBatch) - clock);
    }
    Finish(state, payload);
}

void ProcessBuffer(benchmark::State &state, uint32_t payload) {
    MemoryWorld &world = Memory();
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> framed =
        bench::FramedMessage(bench::ProcIdOf(world.hpid), kInputAddress, raw.data() + 8, payload);
    std::vector<uint8_t> out(payload);
    int32_t got = 0;
    for (auto _ : state) {
        if (!KOBU_Process_Buffer(framed.data(), static_cast<uint32_t>(framed.size())) ||
            KOBU_Read(world.input, static_cast<int32_t>(payload), out.data(), &got) != 0) {
            state.SkipWithError("message not carried");
            break;
        }
    }
    if (!SamePayload(raw, out)) state.SkipWithError("payload changed on the way");
    Finish(state, payload);
}

// ---- file mode ------------------------------------------------------------------

constexpr int64_t kFileRewindEvery = 8192;  // messages between file truncations / rewinds

struct FileWorld {
    HpidRecord *hpid = nullptr;
    std::string directory;
};

FileWorld &Files() {
    static FileWorld world;
    if (world.hpid != nullptr) return world;
    world.directory = bench::MakeScratchDirectory();
    std::atexit([] { bench::RemoveScratchDirectory(world.directory); });
    world.hpid = bench::NewProcessor();
    if (world.hpid == nullptr || KOBU_SetMainBufferConfig(world.hpid, kMainBufferSize, 4, 0) != 0) std::exit(1);
    return world;
}

// Enables the file-mode world's processor recording into a truncated record file.
bool StartRecording(benchmark::State &state) {
    FileWorld &world = Files();
    static bool enabled = false;
    if (!enabled) {
        std::string path = world.directory + "/record.kob";
        if (KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 2) != 0 || KOBU_Enable(world.hpid) != 0) {
            state.SkipWithError("recording set-up failed");
            return false;
        }
        enabled = true;
    }
    return true;
}

// Recording: every message goes to the record file with one write.
void Record(benchmark::State &state, uint32_t payload) {
    FileWorld &world = Files();
    if (!StartRecording(state)) return;
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    int64_t sent = 0;
    for (auto _ : state) {
        if (!bench::SendThroughIntake(world.hpid, raw)) {
            state.SkipWithError("no token");
            break;
        }
        if (++sent % kFileRewindEvery == 0) {
            state.PauseTiming();
            KOBU_Erase();  // empties the record file so that the run stays small
            state.ResumeTiming();
        }
    }
    Finish(state, payload);
}

// The server's own work of recording: the same messages through the intake
// with the platform's file write taking the bytes without a system call. The
// difference to Record is what the write() costs the server, cold caches after
// each system call included.
int64_t TakeWithoutWriting(int32_t, const void *, uint32_t n) { return n; }

void RecordWithoutWrite(benchmark::State &state, uint32_t payload) {
    kobu::gPlatform.writeFile = TakeWithoutWriting;
    Record(state, payload);
    kobu::gPlatform.writeFile = kobu::kDefaultPlatform.writeFile;
}

// The server's own work again, but with its caches cold as a write() leaves
// them: before each message, untimed, 64 KiB of other memory are written
// (twice the first-level data cache, as the kernel's write path moves through
// its own records and the page cache); then the intake alone is timed.
void RecordWithoutWriteCold(benchmark::State &state, uint32_t payload) {
    kobu::gPlatform.writeFile = TakeWithoutWriting;
    FileWorld &world = Files();
    if (!StartRecording(state)) return;
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> other(64 * 1024);
    using Clock = std::chrono::steady_clock;
    double clock = ClockReadSeconds();
    uint8_t fill = 0;
    for (auto _ : state) {
        std::memset(other.data(), ++fill, other.size());
        benchmark::ClobberMemory();
        Clock::time_point t0 = Clock::now();
        bool ok = bench::SendThroughIntake(world.hpid, raw);
        state.SetIterationTime(Seconds(Clock::now() - t0) - clock);
        if (!ok) {
            state.SkipWithError("no token");
            break;
        }
    }
    kobu::gPlatform.writeFile = kobu::kDefaultPlatform.writeFile;
    Finish(state, payload);
}

// The same messages, header included, with a plain write() each, on a file
// opened as the record file is in the benchmark's open mode (truncating,
// O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC) and emptied as KOBU_Erase empties
// it: closed, opened again and given its version word. (Emptying with
// ftruncate on an open descriptor instead spares the file system the flush
// that ext4 starts when a file truncated by its open is closed, and made the
// loop look up to a third faster than the same writes through the server.)
int OpenLikeTheRecordFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const uint8_t version[4] = {2, 0, 0, 0};
    if (fd >= 0 && write(fd, version, sizeof version) != static_cast<ssize_t>(sizeof version)) {
        close(fd);
        return -1;
    }
    return fd;
}

void WriteLoop(benchmark::State &state, uint32_t payload) {
    FileWorld &world = Files();
    std::string path = world.directory + "/plain.bin";
    int fd = OpenLikeTheRecordFile(path);
    std::vector<uint8_t> framed = bench::FramedMessage(1, kInputAddress, nullptr, 0);
    framed.resize(8 + payload, 0x5a);
    int64_t sent = 0;
    for (auto _ : state) {
        if (write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
            state.SkipWithError("write failed");
            break;
        }
        if (++sent % kFileRewindEvery == 0) {
            state.PauseTiming();
            close(fd);
            fd = OpenLikeTheRecordFile(path);
            state.ResumeTiming();
        }
    }
    if (fd >= 0) close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
}

// Recording and the plain write() loop interleaved message by message, each
// call timed on its own (the cost of reading the clock measured first and
// taken off): both meet the file system in the same state, so that what
// moves the time of a write() from one moment to the next falls on both
// alike, where two loops run one after the other differ by more than the
// server's whole cost. The order of the sides rotates. The time per message
// of each goes to the summary as RecordPaired/SIDE/N.
// The control's work: a data-dependent walk of a small table and the
// message's first bytes, about as many instructions and branches as the
// intake of a short message.
uint32_t ForeignWork(const std::vector<uint8_t> &bytes) {
    static uint32_t table[256];
    uint32_t h = 2166136261u;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 8 && i < bytes.size(); ++i) {
            h = (h ^ bytes[i]) * 16777619u;
            if ((h & 3) == 0) table[h & 255] += 1;
        }
        h ^= table[(h >> 8) & 255];
    }
    return h;
}

// A write() that returns through N frames of its own, as a write made deep
// inside a library does. A return after a system call costs about as much as
// a mispredicted one (the kernel's own calls leave the return predictions of
// user code behind); the side that writes through four frames shows what such
// returns cost here (the server's own write returns through two: its
// platform call and KOBU_End_Message).
template <int N>
[[gnu::noinline]] ssize_t WriteThroughFrames(int fd, const void *bytes, size_t n) {
    ssize_t written;
    if constexpr (N == 0) {
        written = write(fd, bytes, n);
    } else {
        written = WriteThroughFrames<N - 1>(fd, bytes, n);
    }
    benchmark::DoNotOptimize(written);  // work after the call: no frame becomes a jump
    return written;
}

void RecordPaired(benchmark::State &state, uint32_t payload) {
    FileWorld &world = Files();
    if (!StartRecording(state)) return;
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    // Each side writes a file of its own, as the server writes the record
    // file: one write per file and round, so that no side finds its file's
    // last page hotter than the server finds the record file's.
    std::string paths[4];
    int fds[4];
    for (int f = 0; f < 4; ++f) {
        paths[f] = world.directory + "/paired" + std::to_string(f) + ".bin";
        fds[f] = OpenLikeTheRecordFile(paths[f]);
    }
    std::vector<uint8_t> framed = bench::FramedMessage(1, kInputAddress, nullptr, 0);
    framed.resize(8 + payload, 0x5a);
    using Clock = std::chrono::steady_clock;
    double clock = ClockReadSeconds();
    // Sides: 0 the server's recording; 1 the plain write(); 2 the server's
    // intake with its file write taken without a system call, then the plain
    // write() of the same bytes (where the difference goes); 3 a control:
    // work of no server at all, about as long as the intake and as branchy,
    // then the plain write(); 4 the plain write() returning through four
    // frames (WriteThroughFrames). Sides 1 to 4 write files 0 to 3.
    constexpr int kSideCount = 5;
    static const char *const kSides[kSideCount] = {"kobu", "write", "split", "control", "frames"};
    Clock::duration spent[kSideCount] = {};
    int64_t sent = 0;
    for (auto _ : state) {
        bool ok = true;
        for (int turn = 0; turn < kSideCount; ++turn) {
            int side = static_cast<int>((turn + sent) % kSideCount);
            Clock::time_point t0 = Clock::now();
            if (side == 0 || side == 2) {
                if (side == 2) kobu::gPlatform.writeFile = TakeWithoutWriting;
                ok = bench::SendThroughIntake(world.hpid, raw) && ok;
                if (side == 2) kobu::gPlatform.writeFile = kobu::kDefaultPlatform.writeFile;
            }
            if (side == 3) benchmark::DoNotOptimize(ForeignWork(framed));
            if (side == 4) {
                ok = WriteThroughFrames<4>(fds[side - 1], framed.data(), framed.size()) ==
                         static_cast<ssize_t>(framed.size()) &&
                     ok;
            } else if (side != 0) {
                ok = write(fds[side - 1], framed.data(), framed.size()) == static_cast<ssize_t>(framed.size()) && ok;
            }
            spent[side] += Clock::now() - t0;
        }
        if (!ok) {
            state.SkipWithError("message not recorded");
            break;
        }
        if (++sent % kFileRewindEvery == 0) {
            state.PauseTiming();
            KOBU_Erase();
            for (int f = 0; f < 4; ++f) {
                close(fds[f]);
                fds[f] = OpenLikeTheRecordFile(paths[f]);
            }
            state.ResumeTiming();
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    for (int side = 0; side < kSideCount && sent > 0; ++side) {
        gPairedSeconds[Sized("RecordPaired", kSides[side], payload)].push_back(
            Seconds(spent[side]) / static_cast<double>(sent) - clock);
    }
    Finish(state, payload);
}

// A record file of kFileRewindEvery messages of one payload size.
std::string WritePlaybackFile(const FileWorld &world, uint32_t payload) {
    std::string path = world.directory + "/play" + std::to_string(payload) + ".kob";
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> framed = bench::FramedMessage(1, kInputAddress, raw.data() + 8, payload);
    framed.resize(8 + payload);
    std::vector<uint8_t> file = {2, 0, 0, 0};
    for (int64_t i = 0; i < kFileRewindEvery; ++i) file.insert(file.end(), framed.begin(), framed.end());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::exit(1);
    std::fclose(f);
    return path;
}

// Playback: the host reads a record file back through a channel.
void Playback(benchmark::State &state, uint32_t payload) {
    FileWorld &world = Files();
    static uint32_t current = 0;
    static void *input = nullptr;
    if (current != payload) {
        if (input != nullptr) KOBU_CloseChannel(input);
        KOBU_Disable(world.hpid);
        std::string path = WritePlaybackFile(world, payload);
        if (KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 0) != 0 || KOBU_Enable(world.hpid) != 0 ||
            KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_INPUT, "in", kInputAddress, &input, 0) != 0) {
            state.SkipWithError("playback set-up failed");
            return;
        }
        current = payload;
    }
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, payload);
    std::vector<uint8_t> out(payload);
    int32_t got = 0;
    for (auto _ : state) {
        int32_t rc = KOBU_Read(input, static_cast<int32_t>(payload), out.data(), &got);
        if (rc == kobu::kChanNoMore) {
            state.PauseTiming();
            KOBU_Rewind(input);
            state.ResumeTiming();
            rc = KOBU_Read(input, static_cast<int32_t>(payload), out.data(), &got);
        }
        if (rc != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    if (!SamePayload(raw, out)) state.SkipWithError("payload changed on the way");
    Finish(state, payload);
}

// The same file with one read() per message.
void ReadLoop(benchmark::State &state, uint32_t payload) {
    FileWorld &world = Files();
    std::string path = WritePlaybackFile(world, payload);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> message(8 + payload);
    lseek(fd, 4, SEEK_SET);
    for (auto _ : state) {
        ssize_t n = read(fd, message.data(), message.size());
        if (n == 0) {
            state.PauseTiming();
            lseek(fd, 4, SEEK_SET);
            state.ResumeTiming();
            n = read(fd, message.data(), message.size());
        }
        if (n != static_cast<ssize_t>(message.size())) {
            state.SkipWithError("read failed");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
}

// ---- host to target -------------------------------------------------------------

// The output channel of the memory-mode world, with the link declared active.
void *LinkedOutput(benchmark::State &state) {
    MemoryWorld &world = Memory();
    if (world.output == nullptr) {
        uint32_t noOutput = 0;
        KOBU_Command(world.hpid, 1, nullptr, 0, nullptr, &noOutput);
        if (KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_OUTPUT, "out", kOutputAddress, &world.output, 0) != 0) {
            state.SkipWithError("output channel not opened");
            return nullptr;
        }
    }
    return world.output;
}

// Read requests the target has outstanding, queued ahead outside the timing:
// a few per channel, as targets keep them (and as many as the block cache
// keeps, so that the requests retired in the timed part are the blocks the
// next batch takes again, as in a steady session).
constexpr int64_t kRequestBatch = kobu::kBlockCacheDepth;

// What each host-to-target benchmark works with: the linked output channel,
// its processor, the target's framed read request for the payload and the
// host's bytes.
struct Transfers {
    void *output = nullptr;
    uint32_t pid = 0;
    std::vector<uint8_t> request;
    std::vector<uint8_t> data;
};

// False (the benchmark skipped) when the output channel cannot be opened.
bool PrepareTransfers(benchmark::State &state, uint32_t payload, Transfers *t) {
    t->output = LinkedOutput(state);
    if (t->output == nullptr) return false;
    t->pid = bench::ProcIdOf(Memory().hpid);
    t->request = bench::FramedReadRequest(t->pid, kOutputAddress, payload);
    t->data.assign(payload, 0x5a);
    return true;
}

// The host writes the bytes (KOBU_Write serves the oldest pending read
// request) and the driver's poll delivers them (KOBU_Process_Data_Queue, the
// driver accepting at once). The target's read requests are queued ahead, a
// batch at a time, and only the writes and polls of a batch are timed (with
// the steady clock: pausing the benchmark's own timer per batch costs more
// than the transfers).
void HostToTarget(benchmark::State &state, uint32_t payload) {
    Transfers t;
    if (!PrepareTransfers(state, payload, &t)) return;
    int32_t inBuffer = 0;
    bool failed = false;
    while (!failed && state.KeepRunningBatch(kRequestBatch)) {
        if (!bench::QueueRequests(t.request, kRequestBatch)) failed = true;
        auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < kRequestBatch; ++i) {
            if (!bench::WriteAndDeliver(t.output, t.pid, t.data, &inBuffer)) failed = true;
        }
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    if (failed) state.SkipWithError("transfer not delivered");
    if (inBuffer != 0) state.SkipWithError("bytes left behind");
    Finish(state, payload);
}

// The whole round of one transfer: the target asks (read request through
// KOBU_Process_Buffer), the host writes and the driver's poll delivers.
void HostToTargetRound(benchmark::State &state, uint32_t payload) {
    Transfers t;
    if (!PrepareTransfers(state, payload, &t)) return;
    int32_t inBuffer = 0;
    for (auto _ : state) {
        if (!bench::QueueRequests(t.request, 1) ||
            !bench::WriteAndDeliver(t.output, t.pid, t.data, &inBuffer)) {
            state.SkipWithError("transfer not delivered");
            break;
        }
    }
    if (inBuffer != 0) state.SkipWithError("bytes left behind");
    Finish(state, payload);
}

// Host to target interleaved with its baseline: each batch of transfers (as
// in HostToTarget) alternates with a batch of memcpy() of the same bytes, the
// order rotating every batch, so that whatever moves the machine's speed from
// one moment to the next falls on both alike. A third side, the control, is
// work of no server at all (ForeignWork, about as long as a transfer's own
// steps and as branchy) followed by the same memcpy(): it shows how this
// machine's load moves such work against a plain copy, so that a run slowed
// by the machine is told apart from a slow server. The time per transfer of
// each side goes to the summary as HostToTargetPaired/SIDE/N.
void HostToTargetPaired(benchmark::State &state, uint32_t payload) {
    Transfers t;
    if (!PrepareTransfers(state, payload, &t)) return;
    std::vector<uint8_t> destination(payload);
    using Clock = std::chrono::steady_clock;
    double clock = ClockReadSeconds() / kRequestBatch;  // per transfer
    constexpr int kSideCount = 3;
    static const char *const kSides[kSideCount] = {"kobu", "memcpy", "control"};
    Clock::duration spent[kSideCount] = {};
    int32_t inBuffer = 0;
    int64_t batches = 0;
    bool failed = false;
    while (!failed && state.KeepRunningBatch(kRequestBatch)) {
        if (!bench::QueueRequests(t.request, kRequestBatch)) failed = true;
        for (int turn = 0; turn < kSideCount; ++turn) {
            int side = static_cast<int>((turn + batches) % kSideCount);
            Clock::time_point t0 = Clock::now();
            for (int64_t i = 0; i < kRequestBatch; ++i) {
                if (side == 0) {
                    if (!bench::WriteAndDeliver(t.output, t.pid, t.data, &inBuffer)) failed = true;
                    continue;
                }
                if (side == 2) benchmark::DoNotOptimize(ForeignWork(t.data));
                std::memcpy(destination.data(), t.data.data(), payload);
                benchmark::DoNotOptimize(destination.data());
                benchmark::ClobberMemory();
            }
            spent[side] += Clock::now() - t0;
        }
        ++batches;
    }
    if (failed) state.SkipWithError("transfer not delivered");
    if (inBuffer != 0) state.SkipWithError("bytes left behind");
    for (int side = 0; side < kSideCount && batches > 0; ++side) {
        gPairedSeconds[Sized("HostToTargetPaired", kSides[side], payload)].push_back(
            Seconds(spent[side]) / static_cast<double>(batches * kRequestBatch) - clock);
    }
    Finish(state, payload);
}

// ---- scale --------------------------------------------------------------------------

// The 16-byte end-to-end message of the newest of `count` registered
// processors (the first one runs the memory-mode world).
void ManyProcessors(benchmark::State &state, uint32_t count) {
    static std::vector<HpidRecord *> processors;
    static uint32_t current = 0;   // processor count of the open channel
    static void *input = nullptr;  // the only input channel, on the sender
    if (processors.empty()) {
        HpidRecord *first = bench::NewProcessor();
        if (first == nullptr || KOBU_SetMainBufferConfig(first, kMainBufferSize, 4, 1) != 0) std::exit(1);
        processors.push_back(first);
    }
    while (processors.size() < count) {
        HpidRecord *hpid = bench::NewProcessor();
        if (hpid == nullptr) {
            state.SkipWithError("processor not registered");
            return;
        }
        processors.push_back(hpid);
    }
    HpidRecord *sender = processors[count - 1];
    if (current != count) {
        // A channel nobody reads would hold the store; only the sender's is open.
        if (input != nullptr) KOBU_CloseChannel(input);
        if (KOBU_Enable(sender) != 0 ||
            KOBU_OpenChannel(sender, KOBU_CHANNEL_INPUT, "in", kInputAddress, &input, 0) != 0) {
            state.SkipWithError("sender set-up failed");
            return;
        }
        current = count;
    }
    std::vector<uint8_t> raw = bench::RawMessage(kInputAddress, 16);
    std::vector<uint8_t> out(16);
    for (auto _ : state) {
        if (!IntakeAndRead(sender, input, raw, out)) {
            state.SkipWithError("message not carried");
            break;
        }
    }
    state.counters["ProcID"] = bench::ProcIdOf(sender);
    Finish(state, 16);
}

// Chunk transitions of the host buffer store with `channels` input channels
// reading. Each iteration appends one message that fills half a chunk, so
// writing moves on by one chunk, and every channel then reads it: each
// reader leaves the chunk it finished (a transition, with its pass over the
// input registry) and the last one releases it. Readers go in opening order
// or newest first (the registry's own order, the worst case of the pass).
// Chunks are made small (4096 bytes) so that the copy does not hide the
// transitions; the store is driven through its own interface.
constexpr uint32_t kSmallChunk = 4096;
constexpr uint32_t kHalfChunkMessage = kSmallChunk / 2 + 1;

void ChunkTransitions(benchmark::State &state, uint32_t count, bool newestFirst) {
    static HpidRecord *hpid = nullptr;
    static std::vector<kobu::InputChannel *> readers;
    if (hpid == nullptr) {
        kobu::chunkSize = kSmallChunk;  // before the store is built at the first enable
        hpid = bench::NewProcessor();
        if (hpid == nullptr || KOBU_SetMainBufferConfig(hpid, 1024, 4, 1) != 0 || KOBU_Enable(hpid) != 0) {
            state.SkipWithError("store set-up failed");
            return;
        }
    }
    while (readers.size() < count) {
        void *input = nullptr;
        uint32_t address = kInputAddress + static_cast<uint32_t>(readers.size());
        if (KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "in", address, &input, 0) != 0) {
            state.SkipWithError("channel not opened");
            return;
        }
        readers.push_back(static_cast<kobu::InputChannel *>(input));
    }
    std::vector<uint8_t> message = bench::FramedMessage(1, kInputAddress, nullptr, 0);
    message.resize(kHalfChunkMessage, 0x5a);
    // Every reader starts at the writer's end.
    for (kobu::InputChannel *reader : readers) {
        while (kobu::StoreRead(&reader->storePos, nullptr, 1 << 20) > 0) {
        }
    }
    std::vector<kobu::InputChannel *> order(readers.begin(), readers.begin() + count);
    if (newestFirst) std::reverse(order.begin(), order.end());
    for (auto _ : state) {
        if (kobu::StoreAppend(message.data(), kHalfChunkMessage) != static_cast<int32_t>(kHalfChunkMessage)) {
            state.SkipWithError("message lost");
            break;
        }
        for (kobu::InputChannel *reader : order) {
            kobu::StoreRead(&reader->storePos, nullptr, static_cast<int32_t>(kHalfChunkMessage));
        }
    }
    state.counters["per_transition"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    RequireNoErrors(state);
}

// ---- trace -----------------------------------------------------------------------

// The work of KOBU_Write_Status without its trace record.
int32_t UntracedWriteStatus(void *channel, int32_t *pBytesInBuffer) {
    using namespace kobu;
    if (channel == nullptr || !IsLiveProcessor(ChannelProcIdOf(channel))) return kChanNoProcessor;
    if (pBytesInBuffer == nullptr) return kChanBad;
    if (ChannelTypeOf(channel) != kOutputChannelType) return kChanWrongKind;
    if (static_cast<OutputChannel *>(channel)->closed != 0) return kChanClosed;
    *pBytesInBuffer = PendingBytes(channel);
    return kChanOk;
}

enum class TraceState { kUntraced, kDisabled, kMasked };

void *TraceOutput() {
    MemoryWorld &world = Memory();
    if (world.output == nullptr &&
        KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_OUTPUT, "out", kOutputAddress, &world.output, 0) != 0) {
        std::exit(1);
    }
    return world.output;
}

// Enables tracing into a scratch file with every kind masked, or disables it.
void SetTracing(bool on) {
    static std::string directory;
    if (on) {
        if (directory.empty()) {
            directory = bench::MakeScratchDirectory();
            std::atexit([] { bench::RemoveScratchDirectory(directory); });
        }
        KOBU_traceSetName((directory + "/trace.txt").c_str());
        KOBU_traceSetMask(0xFFFFFFFFu);
        KOBU_traceSetEnable(1);
    } else {
        KOBU_traceSetEnable(0);
    }
}

// A traced operation (KOBU_Write_Status) against the same work untraced.
void TracedOperation(benchmark::State &state, TraceState how) {
    void *output = TraceOutput();
    SetTracing(how == TraceState::kMasked);
    if ((KOBU_traceGetEnable() != 0) != (how == TraceState::kMasked)) state.SkipWithError("trace state not set");
    int32_t inBuffer = 0;
    for (auto _ : state) {
        int32_t rc = how == TraceState::kUntraced ? UntracedWriteStatus(output, &inBuffer)
                                                  : KOBU_Write_Status(output, &inBuffer);
        benchmark::DoNotOptimize(rc);
    }
    SetTracing(false);
    RequireNoErrors(state);
}

// One trace record of seven fields on its own, against two plain tests (a
// stream pointer present, the kind against a mask) on values in memory.
int gSomeTarget = 0;
void *volatile gSomeStream = &gSomeTarget;
volatile uint32_t gSomeMask = 0xFFFFFFFFu;

void TraceRecord(benchmark::State &state, TraceState how) {
    SetTracing(how == TraceState::kMasked);
    uintptr_t field = reinterpret_cast<uintptr_t>(&state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(field);
        kobu::Trace(KOBU_TRACE_READ, field, 1, 2, field, field, 3, 4);
    }
    SetTracing(false);
}

void TwoTests(benchmark::State &state) {
    uint32_t written = 0;
    for (auto _ : state) {
        uint32_t kind = KOBU_TRACE_READ;
        benchmark::DoNotOptimize(kind);
        if (gSomeStream != nullptr && (kind & gSomeMask) == 0) ++written;
        benchmark::DoNotOptimize(written);
    }
}

// ---- groups, ratios and the summary -----------------------------------------------------

// How a ratio is read: throughput of the subject over the baseline's (at
// least the target), or the subject's time over the baseline's (at most the
// target).
enum class Rule { kThroughputAtLeast, kTimeAtMost, kInformation };

struct Ratio {
    std::string label;     // what is compared
    std::string subject;   // benchmark name
    std::string baseline;  // benchmark name
    Rule rule;
    double target;         // 0: no target
};

struct Group {
    std::function<void()> registerAll;
    std::vector<Ratio> ratios;
};

std::string Sized(const std::string &family, const std::string &kind, uint32_t payload) {
    return family + "/" + kind + "/" + std::to_string(payload);
}

void RegisterSized(const std::string &family, const std::string &kind, void (*fn)(benchmark::State &, uint32_t)) {
    for (uint32_t payload : kPayloads) {
        benchmark::RegisterBenchmark(Sized(family, kind, payload).c_str(), fn, payload);
    }
}

std::vector<Ratio> SizedRatios(const std::string &family, const std::string &subject, const std::string &baseline,
                               uint32_t targetPayload, double target) {
    std::vector<Ratio> ratios;
    for (uint32_t payload : kPayloads) {
        ratios.push_back({family + " " + std::to_string(payload) + " B", Sized(family, subject, payload),
                          Sized(family, baseline, payload),
                          payload == targetPayload ? Rule::kThroughputAtLeast : Rule::kInformation,
                          payload == targetPayload ? target : 0});
    }
    return ratios;
}

std::map<std::string, Group> Groups() {
    std::map<std::string, Group> groups;
    groups["e2e"] = {[] {
                         RegisterSized("E2E", "kobu", EndToEnd);
                         RegisterSized("E2E", "memcpy", Memcpy);
                         RegisterSized("E2EPaired", "both", EndToEndPaired);
                     },
                     {}};
    for (uint32_t payload : kPayloads) {
        groups["e2e"].ratios.push_back({"E2E " + std::to_string(payload) + " B, interleaved",
                                        Sized("E2EPaired", "kobu", payload), Sized("E2EPaired", "memcpy", payload),
                                        payload == 1024 ? Rule::kThroughputAtLeast : Rule::kInformation,
                                        payload == 1024 ? 1.0 / 8 : 0});
        groups["e2e"].ratios.push_back({"E2E " + std::to_string(payload) + " B, loops one after the other",
                                        Sized("E2E", "kobu", payload), Sized("E2E", "memcpy", payload),
                                        Rule::kInformation, 0});
    }
    groups["buffer"] = {[] {
                            RegisterSized("ProcessBuffer", "kobu", ProcessBuffer);
                            RegisterSized("ProcessBuffer", "memcpy", Memcpy);
                        },
                        SizedRatios("ProcessBuffer", "kobu", "memcpy", 0, 0)};
    groups["record"] = {[] {
                            RegisterSized("Record", "kobu", Record);
                            RegisterSized("Record", "write", WriteLoop);
                            RegisterSized("Record", "nowrite", RecordWithoutWrite);
                            RegisterSized("RecordPaired", "both", RecordPaired);
                            for (uint32_t payload : kPayloads) {
                                benchmark::RegisterBenchmark(Sized("Record", "nowrite_cold", payload).c_str(),
                                                             RecordWithoutWriteCold, payload)
                                    ->UseManualTime();
                            }
                        },
                        {}};
    for (uint32_t payload : kPayloads) {
        groups["record"].ratios.push_back({"Record " + std::to_string(payload) + " B, interleaved",
                                           Sized("RecordPaired", "kobu", payload),
                                           Sized("RecordPaired", "write", payload), Rule::kThroughputAtLeast, 0.9});
        // The other interleaved sides against the plain write(), as information.
        static const char *const kWriteSides[][2] = {{"split", "intake without its write, then write(), "},
                                                     {"control", "other work, then write(), "},
                                                     {"frames", "write() through four frames, "}};
        for (const auto &side : kWriteSides) {
            groups["record"].ratios.push_back({side[1] + std::to_string(payload) + " B",
                                               Sized("RecordPaired", side[0], payload),
                                               Sized("RecordPaired", "write", payload), Rule::kInformation, 0});
        }
        groups["record"].ratios.push_back({"Record " + std::to_string(payload) + " B, loops one after the other",
                                           Sized("Record", "kobu", payload), Sized("Record", "write", payload),
                                           Rule::kInformation, 0});
        groups["record"].ratios.push_back({"server's own work vs write(), " + std::to_string(payload) + " B",
                                           Sized("Record", "nowrite", payload), Sized("Record", "write", payload),
                                           Rule::kInformation, 0});
        groups["record"].ratios.push_back({"the same, caches cold, " + std::to_string(payload) + " B",
                                           Sized("Record", "nowrite_cold", payload), Sized("Record", "write", payload),
                                           Rule::kInformation, 0});
    }
    groups["playback"] = {[] {
                              RegisterSized("Playback", "kobu", Playback);
                              RegisterSized("Playback", "read", ReadLoop);
                          },
                          SizedRatios("Playback", "kobu", "read", 0, 0)};
    groups["host2target"] = {[] {
                                 for (uint32_t payload : kPayloads) {
                                     benchmark::RegisterBenchmark(Sized("HostToTarget", "kobu", payload).c_str(),
                                                                  HostToTarget, payload)
                                         ->UseManualTime();
                                 }
                                 RegisterSized("HostToTarget", "memcpy", Memcpy);
                                 RegisterSized("HostToTargetRound", "kobu", HostToTargetRound);
                                 RegisterSized("HostToTargetPaired", "both", HostToTargetPaired);
                             },
                             {}};
    for (uint32_t payload : kPayloads) {
        groups["host2target"].ratios.push_back({"HostToTarget " + std::to_string(payload) + " B, interleaved",
                                                Sized("HostToTargetPaired", "kobu", payload),
                                                Sized("HostToTargetPaired", "memcpy", payload),
                                                payload == 1024 ? Rule::kThroughputAtLeast : Rule::kInformation,
                                                payload == 1024 ? 1.0 / 4 : 0});
        groups["host2target"].ratios.push_back({"control work, then memcpy(), " + std::to_string(payload) + " B",
                                                Sized("HostToTargetPaired", "control", payload),
                                                Sized("HostToTargetPaired", "memcpy", payload), Rule::kInformation,
                                                0});
        groups["host2target"].ratios.push_back({"HostToTarget " + std::to_string(payload) + " B, loops one after the other",
                                                Sized("HostToTarget", "kobu", payload),
                                                Sized("HostToTarget", "memcpy", payload), Rule::kInformation, 0});
    }
    for (uint32_t payload : kPayloads) {
        groups["host2target"].ratios.push_back({"round with the request " + std::to_string(payload) + " B",
                                                Sized("HostToTargetRound", "kobu", payload),
                                                Sized("HostToTarget", "memcpy", payload), Rule::kInformation, 0});
    }
    groups["processors"] = {[] {
                                for (uint32_t count : {1u, 100u, 65535u}) {
                                    benchmark::RegisterBenchmark(("Processors/" + std::to_string(count)).c_str(),
                                                                 ManyProcessors, count);
                                }
                            },
                            {{"100 vs 1 processors", "Processors/100", "Processors/1", Rule::kTimeAtMost, 1.10},
                             {"65535 vs 1 processors", "Processors/65535", "Processors/1", Rule::kTimeAtMost, 1.10}}};
    groups["channels"] = {[] {
                              for (uint32_t count : {1u, 1000u}) {
                                  for (bool newestFirst : {false, true}) {
                                      std::string name = "ChunkTransition/" + std::to_string(count) +
                                                         (newestFirst ? "/newest_first" : "/opening_order");
                                      benchmark::RegisterBenchmark(name.c_str(), ChunkTransitions, count, newestFirst);
                                  }
                              }
                          },
                          {{"1000 vs 1 channels, opening order (per iteration)", "ChunkTransition/1000/opening_order",
                            "ChunkTransition/1/opening_order", Rule::kInformation, 0},
                           {"1000 vs 1 channels, newest first (per iteration)", "ChunkTransition/1000/newest_first",
                            "ChunkTransition/1/newest_first", Rule::kInformation, 0}}};
    groups["trace"] = {[] {
                           benchmark::RegisterBenchmark("TracedOp/untraced", TracedOperation, TraceState::kUntraced);
                           benchmark::RegisterBenchmark("TracedOp/disabled", TracedOperation, TraceState::kDisabled);
                           benchmark::RegisterBenchmark("TracedOp/masked", TracedOperation, TraceState::kMasked);
                           benchmark::RegisterBenchmark("TraceRecord/two_tests", TwoTests);
                           benchmark::RegisterBenchmark("TraceRecord/disabled", TraceRecord, TraceState::kDisabled);
                           benchmark::RegisterBenchmark("TraceRecord/masked", TraceRecord, TraceState::kMasked);
                       },
                       {{"traced op, tracing disabled vs untraced", "TracedOp/disabled", "TracedOp/untraced",
                         Rule::kInformation, 0},
                        {"traced op, kind masked vs untraced", "TracedOp/masked", "TracedOp/untraced",
                         Rule::kInformation, 0},
                        {"record, tracing disabled vs two tests", "TraceRecord/disabled", "TraceRecord/two_tests",
                         Rule::kTimeAtMost, 1.0},
                        {"record, kind masked vs two tests", "TraceRecord/masked", "TraceRecord/two_tests",
                         Rule::kTimeAtMost, 1.0}}};
    return groups;
}

// The console output as usual, plus every benchmark's time per iteration
// kept for the summary: the median of the repetitions when there are several.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            std::string name = run.run_name.str();
            // Benchmarks that time themselves carry this suffix; the ratios name them without it.
            const std::string manual = "/manual_time";
            if (name.size() > manual.size() && name.compare(name.size() - manual.size(), manual.size(), manual) == 0) {
                name.resize(name.size() - manual.size());
            }
            if (run.run_type == Run::RT_Aggregate) {
                // With repetitions the median stands for the benchmark.
                if (run.aggregate_name == "median") {
                    secondsPerIteration_[name] = run.real_accumulated_time / run.iterations;
                    medianTaken_[name] = true;
                }
            } else if (!medianTaken_[name]) {
                secondsPerIteration_[name] = run.real_accumulated_time / run.iterations;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // One line per ratio; false when a target was missed or a figure is missing.
    bool PrintSummary(const std::string &group, const std::vector<Ratio> &ratios) const {
        if (ratios.empty()) return true;
        bool allMet = true;
        std::printf("\nSummary (%s): ratio of the server to its baseline, same process, same run\n", group.c_str());
        for (const Ratio &ratio : ratios) {
            std::map<std::string, double> known = secondsPerIteration_;
            for (const auto &[name, figures] : gPairedSeconds) {  // the median of the repetitions
                std::vector<double> sorted = figures;
                std::sort(sorted.begin(), sorted.end());
                if (!sorted.empty()) known[name] = sorted[sorted.size() / 2];
            }
            auto subject = known.find(ratio.subject);
            auto baseline = known.find(ratio.baseline);
            if (subject == known.end() || baseline == known.end()) {
                std::printf("  %-52s missing\n", ratio.label.c_str());
                allMet = false;
                continue;
            }
            bool throughput = ratio.rule == Rule::kThroughputAtLeast ||
                              (ratio.rule == Rule::kInformation && ratio.subject.find("/kobu/") != std::string::npos);
            double value = throughput ? baseline->second / subject->second : subject->second / baseline->second;
            const char *verdict = "";
            char target[48] = "";
            if (ratio.rule == Rule::kThroughputAtLeast) {
                verdict = value >= ratio.target ? "met" : "MISSED";
                std::snprintf(target, sizeof target, "target >= %.3f", ratio.target);
            } else if (ratio.rule == Rule::kTimeAtMost) {
                verdict = value <= ratio.target ? "met" : "MISSED";
                std::snprintf(target, sizeof target, "target <= %.3f", ratio.target);
            }
            if (*verdict == 'M') allMet = false;
            std::printf("  %-52s %s %8.3f  %-16s %s\n", ratio.label.c_str(), throughput ? "throughput" : "time x   ",
                        value, target, verdict);
        }
        // The interleaved sides themselves, which no other line shows.
        for (const auto &[name, figures] : gPairedSeconds) {
            std::vector<double> sorted = figures;
            std::sort(sorted.begin(), sorted.end());
            if (!sorted.empty()) std::printf("  interleaved %-40s %8.1f ns\n", name.c_str(), sorted[sorted.size() / 2] * 1e9);
        }
        return allMet;
    }

private:
    std::map<std::string, double> secondsPerIteration_;
    std::map<std::string, bool> medianTaken_;
};

int RunGroup(const std::string &name, const Group &group) {
    bench::UsePrivateTraceSettings();
    group.registerAll();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary(name, group.ratios);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::map<std::string, Group> groups = Groups();
    return bench::RunGroupsApart(argc, argv, {"e2e", "buffer", "record", "playback", "host2target", "processors", "channels", "trace"},
                                 [&](const std::string &name) { return RunGroup(name, groups[name]); });
}
