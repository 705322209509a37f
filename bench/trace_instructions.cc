// trace_instructions.cc - a trace record that is not written, counted with
// valgrind's callgrind (bench/callgrind.sh) against its baseline of two
// plain tests, so that the comparison of sub-nanosecond loops does not rest
// on the clock. Each loop is the one of kobu_bench's TraceRecord and
// TwoTests benchmarks, kept out of line; collection is switched on only
// inside the loop the mode names.
// Usage: kobu_trace_instructions masked|disabled|two_tests [iterations]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_world.h"
#include "control/trace.h"

namespace {

int gSomeTarget = 0;
void *volatile gSomeStream = &gSomeTarget;
volatile uint32_t gSomeMask = 0xFFFFFFFFu;

}  // namespace

// One trace record of seven fields per iteration (the benchmark's TraceRecord).
extern "C" KOBU_BENCH_SEPARATE void kobu_bench_records(long count, uintptr_t field) {
    for (long i = 0; i < count; ++i) {
        asm volatile("" : "+r"(field));
        kobu::Trace(KOBU_TRACE_READ, field, 1, 2, field, field, 3, 4);
    }
}

// A stream pointer present, the kind against a mask (the benchmark's TwoTests).
extern "C" KOBU_BENCH_SEPARATE uint32_t kobu_bench_two_tests(long count) {
    uint32_t written = 0;
    for (long i = 0; i < count; ++i) {
        uint32_t kind = KOBU_TRACE_READ;
        asm volatile("" : "+r"(kind));
        if (gSomeStream != nullptr && (kind & gSomeMask) == 0) ++written;
        asm volatile("" : "+r"(written));
    }
    return written;
}

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "masked";
    long count = argc > 2 ? std::atol(argv[2]) : 100000;
    bench::UsePrivateTraceSettings();
    std::string directory = bench::MakeScratchDirectory();
    int rc = 0;
    if (mode == "two_tests") {
        if (kobu_bench_two_tests(count) != 0) rc = 1;
    } else if (mode == "masked" || mode == "disabled") {
        if (mode == "masked") {
            // Tracing on, every kind masked: nothing is written.
            KOBU_traceSetName((directory + "/trace.txt").c_str());
            KOBU_traceSetMask(0xFFFFFFFFu);
            KOBU_traceSetEnable(1);
        }
        kobu_bench_records(count, reinterpret_cast<uintptr_t>(&count));
        KOBU_traceSetEnable(0);
    } else {
        std::fprintf(stderr, "usage: kobu_trace_instructions masked|disabled|two_tests [iterations]\n");
        rc = 2;
    }
    bench::RemoveScratchDirectory(directory);
    return rc;
}
