// Configuration and capabilities: the main buffer size and count (kept by the
// message intake), the buffering mode word, and the small query and
// placeholder entry points (channel buffers, capabilities, flow state,
// emulator capabilities, self tests, revision).
#include "control/config.h"

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/errors.h"
#include "control/trace.h"
#include "kobu.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/intake.h"

namespace kobu {

uint32_t bufferingMode = 0;

namespace {

constexpr int32_t kMinMainBufferSize = 1024;
constexpr int32_t kMinMainBufferCount = 4;
constexpr int32_t kNotSupported = -10;

// True when configuration must be refused: with no handle while any processor
// is enabled, with a handle while that processor's instance is enabled (a
// processor without an instance counts as disabled).
bool ConfigurationLocked(const HpidRecord *hpid) {
    if (!hpid) return EnabledCount != 0;
    const ProcInstance *inst = LookupInstance(ProcIdOf(hpid));
    return inst && inst->Enabled == 1;
}

// size raised to the next multiple of 4; size is at least 1024.
uint32_t RoundUpToWord(int32_t size) { return (static_cast<uint32_t>(size) + 3u) & ~3u; }

// Stores each value that differs from the current one: size and count mark
// the pool for rebuilding, a new mode resets the InputChannels of ProcID
// (of every processor for 0).
void ApplyMainBufferConfig(uint32_t ProcID, int32_t size, int32_t count, uint32_t mode) {
    uint32_t newSize = RoundUpToWord(size);
    if (newSize != mainBufferSize) {
        mainBufferSize = newSize;
        poolRebuildPending = 1;
    }
    if (static_cast<uint32_t>(count) != mainBufferCount) {
        mainBufferCount = static_cast<uint32_t>(count);
        poolRebuildPending = 1;
    }
    if (mode != bufferingMode) {
        bufferingMode = mode;
        ResetInputChannels(ProcID);
    }
}

// The refusal checks in order (enabled, size, count); reports code 8, 10 or 9
// (category 2) and returns -1 at the first that fails, else applies the values
// and returns 0.
int32_t SetMainBufferConfig(HpidRecord *hpid, int32_t size, int32_t count, uint32_t mode) {
    if (ConfigurationLocked(hpid)) {
        ReportError(kCategoryConfig, MustBeDisabled);
        return -1;
    }
    if (size < kMinMainBufferSize) {
        ReportError(kCategoryConfig, MainBufferTooSmall);
        return -1;
    }
    if (count < kMinMainBufferCount) {
        ReportError(kCategoryConfig, TooFewMainBuffers);
        return -1;
    }
    ApplyMainBufferConfig(ProcIdOf(hpid), size, count, mode);
    return 0;
}

// -1 with code 8 (category 2) while any processor is enabled, else -10; stores nothing.
int32_t SetChannelBufferConfig() {
    if (EnabledCount != 0) {
        ReportError(kCategoryConfig, MustBeDisabled);
        return -1;
    }
    return kNotSupported;
}

}  // namespace

}  // namespace kobu

using namespace kobu;

// Sets the main buffer size and count and the buffering mode; refused (-1,
// nothing changed) while configuration is locked or below the limits. The
// trace record shows the arguments as given.
extern "C" KOBU_API int32_t KOBU_SetMainBufferConfig(HpidRecord *hpid, int32_t size, int32_t count, uint32_t mode) {
    int32_t result = SetMainBufferConfig(hpid, size, count, mode);
    Trace(KOBU_TRACE_SETMAINBUFFERCFG, TracePointer(hpid), TraceNumber(size), TraceNumber(count),
          TraceNumber(mode), TraceNumber(result));
    return result;
}

extern "C" KOBU_API int32_t _KOBU_ConfigureMainBuffer(HpidRecord *hpid, int32_t size, int32_t count, uint32_t mode) {
    return KOBU_SetMainBufferConfig(hpid, size, count, mode);
}

// Stores the main buffer size, count and mode word. -1, writing nothing, when
// any out-pointer is null.
extern "C" KOBU_API int32_t KOBU_GetMainBufferConfig(HpidRecord *, uint32_t *size, uint32_t *count, uint32_t *mode) {
    if (!size || !count || !mode) return -1;
    *size = mainBufferSize;
    *count = mainBufferCount;
    *mode = bufferingMode;
    return 0;
}

extern "C" KOBU_API int32_t KOBU_SetChannelBufferConfig(HpidRecord *, int32_t, int32_t) {
    return SetChannelBufferConfig();
}

extern "C" KOBU_API int32_t _KOBU_ConfigureChannelBuffer(HpidRecord *, int32_t, int32_t) {
    return SetChannelBufferConfig();
}

extern "C" KOBU_API int32_t KOBU_GetChannelBufferConfig(HpidRecord *, int32_t *, int32_t *) { return kNotSupported; }

// No capabilities are offered: stores 0. -1, writing nothing, for a null pointer.
extern "C" KOBU_API int32_t KOBU_GetCapabilities(uint32_t *capabilities) {
    if (!capabilities) return -1;
    *capabilities = 0;
    return 0;
}

// 1 while the host buffer store has paused the targets' data flow.
extern "C" KOBU_API int32_t KOBU_IsFlowHalted(void) { return flowPaused ? 1 : 0; }

// The driver type of the handle's processor; 0 when it is not live.
extern "C" KOBU_API int32_t KOBU_EmulatorCapabilities(HpidRecord *hpid) {
    uint32_t ProcID = ProcIdOf(hpid);
    if (!IsLiveProcessor(ProcID)) return 0;
    return static_cast<int32_t>(LookupInstance(ProcID)->DvrType);
}

// The self tests are not supported.
extern "C" KOBU_API int32_t KOBU_InternalTest(HpidRecord *) { return kNotSupported; }
extern "C" KOBU_API int32_t KOBU_Target2HostTest(HpidRecord *) { return kNotSupported; }
extern "C" KOBU_API int32_t KOBU_Host2TargetTest(HpidRecord *) { return kNotSupported; }
extern "C" KOBU_API int32_t KOBU_GetTestResult(HpidRecord *) { return kNotSupported; }

extern "C" KOBU_API uint32_t KOBU_GetRev(void) { return KOBU_REVISION; }
