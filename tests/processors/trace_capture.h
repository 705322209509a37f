// Captures what this process traces, in memory: private shared settings (so
// that no other process sees the mask), a captured stream and a fixed clock,
// so that a test can check the records that the server's own calls write.
#ifndef KOBU_TESTS_PROCESSORS_TRACE_CAPTURE_H
#define KOBU_TESTS_PROCESSORS_TRACE_CAPTURE_H

#include <unistd.h>

#include <string>

#include "kobu.h"
#include "platform/platform.h"
#include "platform/shared_settings.h"

namespace kobu {

inline int gTraceStreamToken;  // its address is the captured stream
inline std::string gTraceText;  // everything written since tracing was enabled

// The prefix of every entry written under the fixed clock.
constexpr char kTracePrefix[] = "01/02/03 04:05:06.007 - ";

inline void *TraceCaptureOpen(const char *) {
    gTraceText.clear();
    return &gTraceStreamToken;
}
inline void TraceCaptureWrite(void *, const char *text, size_t n) { gTraceText.append(text, n); }
inline void TraceCaptureClose(void *) {}
inline void TraceFixedClock(PlatformTime *out) { *out = {2003, 1, 2, 4, 5, 6, 7}; }

// Enables tracing of every kind not in mask; the capture starts empty.
inline void StartTraceCapture(uint32_t mask = 0) {
    AttachTraceSettings(("/kobu-trace-capture-" + std::to_string(getpid())).c_str());
    gPlatform.openText = TraceCaptureOpen;
    gPlatform.writeText = TraceCaptureWrite;
    gPlatform.closeText = TraceCaptureClose;
    gPlatform.localTime = TraceFixedClock;
    KOBU_traceSetMask(mask);
    KOBU_traceSetEnable(1);
    gTraceText.clear();
}

// Disables tracing and gives the private settings back.
inline void StopTraceCapture() {
    KOBU_traceSetEnable(0);
    DetachTraceSettings();
}

}  // namespace kobu

#endif
