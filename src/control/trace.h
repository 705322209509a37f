// Trace facility: emitters build a TraceRecord (a kind and its fields in the
// documented order) and hand it to WriteTraceRecord, which writes it only
// while this process has the trace stream open and the kind is not masked.
// Path and mask are shared by every process that has the library loaded.
#ifndef KOBU_CONTROL_TRACE_H
#define KOBU_CONTROL_TRACE_H

#include <cstdint>

#include "kobu.h"

namespace kobu {

constexpr uint32_t kTraceFieldCount = 7;

struct TraceRecord {
    uint32_t kind;                       // one KOBU_TRACE_ bit
    uintptr_t field[kTraceFieldCount];   // fields in order: numbers, or addresses of texts/buffers
};

void WriteTraceRecord(const TraceRecord *record);
void DumpTraceBytes(const void *address, uint32_t count);

// Builds the record and writes it; the fields are those of the kind, in order.
inline void Trace(uint32_t kind, uintptr_t f0 = 0, uintptr_t f1 = 0, uintptr_t f2 = 0, uintptr_t f3 = 0,
                  uintptr_t f4 = 0, uintptr_t f5 = 0, uintptr_t f6 = 0) {
    TraceRecord record = {kind, {f0, f1, f2, f3, f4, f5, f6}};
    WriteTraceRecord(&record);
}

// Numbers are passed as their 32-bit value, zero-extended.
inline uintptr_t TraceNumber(uint32_t value) { return value; }
inline uintptr_t TraceNumber(int32_t value) { return static_cast<uint32_t>(value); }
inline uintptr_t TracePointer(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace kobu

#endif
