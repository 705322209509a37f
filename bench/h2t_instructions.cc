// h2t_instructions.cc - the 1024-byte host-to-target transfer in a loop of its
// own, for counting instructions with valgrind's callgrind (bench/callgrind.sh):
// KOBU_Write serving a read request the target has queued ahead and
// KOBU_Process_Data_Queue delivering it through a driver that accepts at
// once. Collection is switched on only inside kobu_bench_transfers; the
// requests' intake (KOBU_Process_Buffer, 16 at a time, as many as the block
// cache keeps) and the warm-up (the same loop, entered through
// kobu_bench_warm_up) are not counted.
// Usage: kobu_h2t_instructions [batches of 16 transfers]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_world.h"

namespace {

constexpr uint32_t kPayload = 1024;
constexpr long kBatch = 16;
constexpr long kWarmUpBatches = 100;

struct Link {
    void *output;
    uint32_t pid;
    const std::vector<uint8_t> *data;
};

}  // namespace

// `count` transfers, each a write and a poll; the number that failed.
inline long RunTransfers(const Link *link, long count) {
    long failed = 0;
    int32_t inBuffer = 0;
    for (long i = 0; i < count; ++i) {
        if (!bench::WriteAndDeliver(link->output, link->pid, *link->data, &inBuffer)) ++failed;
    }
    return failed;
}

// The counted loop: callgrind collects only while it runs.
extern "C" KOBU_BENCH_SEPARATE long kobu_bench_transfers(const Link *link, long count) {
    return RunTransfers(link, count);
}

// The same loop outside the collection.
extern "C" KOBU_BENCH_SEPARATE long kobu_bench_warm_up(const Link *link, long count) {
    return RunTransfers(link, count);
}

int main(int argc, char **argv) {
    long batches = argc > 1 ? std::atol(argv[1]) : 1000;
    bench::UsePrivateTraceSettings();
    HpidRecord *hpid = bench::NewProcessor();
    void *input = nullptr;
    void *output = nullptr;
    uint32_t noOutput = 0;
    if (hpid == nullptr || KOBU_SetMainBufferConfig(hpid, 2048, 4, 1) != 0 || KOBU_Enable(hpid) != 0 ||
        KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "in", bench::kInputAddress, &input, 0) != 0 ||
        KOBU_Command(hpid, 1, nullptr, 0, nullptr, &noOutput) != 0 ||
        KOBU_OpenChannel(hpid, KOBU_CHANNEL_OUTPUT, "out", bench::kOutputAddress, &output, 0) != 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    uint32_t pid = bench::ProcIdOf(hpid);
    std::vector<uint8_t> request = bench::FramedReadRequest(pid, bench::kOutputAddress, kPayload);
    std::vector<uint8_t> data(kPayload, 0x5a);
    Link link = {output, pid, &data};
    long failed = 0;
    for (long b = 0; b < kWarmUpBatches + batches; ++b) {
        if (!bench::QueueRequests(request, kBatch)) ++failed;
        failed += b < kWarmUpBatches ? kobu_bench_warm_up(&link, kBatch) : kobu_bench_transfers(&link, kBatch);
    }
    if (failed != 0 || KOBU_GetErrCount() != 0) {
        std::fprintf(stderr, "%ld calls failed, %d errors\n", failed, KOBU_GetErrCount());
        return 1;
    }
    std::printf("%ld transfers of %u bytes counted\n", batches * kBatch, kPayload);
    return 0;
}
