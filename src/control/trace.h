// Trace facility: emitters build a TraceRecord (a kind and its fields in the
// documented order) and hand it to WriteTraceRecord, which writes it only
// while this process has the trace stream open and the kind is not masked.
// Path and mask are shared by every process that has the library loaded.
#ifndef KOBU_CONTROL_TRACE_H
#define KOBU_CONTROL_TRACE_H

#include <atomic>
#include <cstdint>

#include "kobu.h"
#include "platform/shared_settings.h"

namespace kobu {

constexpr uint32_t kTraceFieldCount = 7;

struct TraceRecord {
    uint32_t kind;                       // one KOBU_TRACE_ bit
    uintptr_t field[kTraceFieldCount];   // fields in order: numbers, or addresses of texts/buffers
};

// The open trace file of this process, or null; tracing is enabled exactly
// while it is set. Written only by the trace module.
extern void *gTraceStream;

// The suppression mask a record is tested against, kept by the trace module:
// a word with every bit set while no stream is open; the settings' own mask
// word while one is; a word of zeros while one is open but the settings are
// not attached (the record then goes on to WriteTraceRecord, which attaches
// and tests the real mask). So one load and one test say whether a record is
// wanted, and the shared mask is still read on every record.
extern uint32_t *gTraceMaskWord;

void WriteTraceRecord(const TraceRecord *record);
void DumpTraceBytes(const void *address, uint32_t count);

// True when a record of kind would be written: this process has the stream
// open and the kind is not masked. This one test is all that a record costs
// when it is not written.
inline bool TraceKindWanted(uint32_t kind) {
    return (kind & std::atomic_ref<uint32_t>(*gTraceMaskWord).load(std::memory_order_relaxed)) == 0;
}

// Builds the record and writes it; the fields are those of the kind, in order.
// Nothing is built unless the record is wanted.
inline void Trace(uint32_t kind, uintptr_t f0 = 0, uintptr_t f1 = 0, uintptr_t f2 = 0, uintptr_t f3 = 0,
                  uintptr_t f4 = 0, uintptr_t f5 = 0, uintptr_t f6 = 0) {
    if (!TraceKindWanted(kind)) return;
    TraceRecord record = {kind, {f0, f1, f2, f3, f4, f5, f6}};
    WriteTraceRecord(&record);
}

// Numbers are passed as their 32-bit value, zero-extended.
inline uintptr_t TraceNumber(uint32_t value) { return value; }
inline uintptr_t TraceNumber(int32_t value) { return static_cast<uint32_t>(value); }
inline uintptr_t TracePointer(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace kobu

#endif
