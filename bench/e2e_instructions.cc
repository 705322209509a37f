// e2e_instructions.cc - the 16-byte end-to-end message in a loop of its own,
// for counting instructions with valgrind's callgrind (bench/callgrind.sh):
// collection is switched on only inside kobu_bench_messages, which runs the
// counted messages alone; set-up and the warm-up (the same loop, entered
// through kobu_bench_warm_up) are not counted. Usage: kobu_e2e_instructions [messages]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_world.h"

namespace {

constexpr uint32_t kPayload = 16;
constexpr long kWarmUp = 10000;  // fills the pool, the scratch buffer and the rings first

}  // namespace

// Start_Message, Data_Received, End_Message and KOBU_Read of one message,
// `count` times; the number of messages not carried.
inline long RunMessages(HpidRecord *hpid, void *input, const std::vector<uint8_t> *raw, std::vector<uint8_t> *out,
                        long count) {
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        int32_t got = 0;
        if (!bench::SendThroughIntake(hpid, *raw) ||
            KOBU_Read(input, static_cast<int32_t>(out->size()), out->data(), &got) != 0) {
            ++failed;
        }
    }
    return failed;
}

// The counted loop: callgrind collects only while it runs.
extern "C" KOBU_BENCH_SEPARATE long kobu_bench_messages(HpidRecord *hpid, void *input,
                                                              const std::vector<uint8_t> *raw,
                                                              std::vector<uint8_t> *out, long count) {
    return RunMessages(hpid, input, raw, out, count);
}

// The same loop outside the collection.
extern "C" KOBU_BENCH_SEPARATE long kobu_bench_warm_up(HpidRecord *hpid, void *input,
                                                             const std::vector<uint8_t> *raw,
                                                             std::vector<uint8_t> *out, long count) {
    return RunMessages(hpid, input, raw, out, count);
}

int main(int argc, char **argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 100000;
    bench::UsePrivateTraceSettings();
    HpidRecord *hpid = bench::NewProcessor();
    void *input = nullptr;
    if (hpid == nullptr || KOBU_SetMainBufferConfig(hpid, 1024, 4, 1) != 0 || KOBU_Enable(hpid) != 0 ||
        KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "in", bench::kInputAddress, &input, 0) != 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    std::vector<uint8_t> raw = bench::RawMessage(bench::kInputAddress, kPayload);
    std::vector<uint8_t> out(kPayload);
    long failed = kobu_bench_warm_up(hpid, input, &raw, &out, kWarmUp);
    failed += kobu_bench_messages(hpid, input, &raw, &out, count);
    if (failed != 0 || KOBU_GetErrCount() != 0) {
        std::fprintf(stderr, "%ld messages not carried, %d errors\n", failed, KOBU_GetErrCount());
        return 1;
    }
    std::printf("%ld messages of %u bytes\n", count, kPayload);
    return 0;
}
