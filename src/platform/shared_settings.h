// Trace settings shared by every process of the same user that has the
// library loaded: a POSIX shared memory object named after the user id holds
// the trace path and mask, a table of the attached processes and a lock
// (flock on the object's descriptor, released by the kernel when a holder
// dies). A process that finds no other live process attached starts from the
// initial values. When shared memory cannot be used the settings are kept in
// this process only, so tracing still works.
#ifndef KOBU_PLATFORM_SHARED_SETTINGS_H
#define KOBU_PLATFORM_SHARED_SETTINGS_H

#include <atomic>
#include <cstdint>

namespace kobu {

constexpr uint32_t kTracePathSize = 260;                 // bytes, terminating zero included
constexpr char kDefaultTracePath[] = "KOBUTrace.txt";    // in the working directory of the tracing process
constexpr uint32_t kInitialTraceMask = 0xFFFFFFFFu;      // every kind suppressed

struct TraceSettings {
    char path[kTracePathSize];  // trace file name, zero-terminated
    uint32_t mask;              // suppression mask: a set bit suppresses its record kind
};

// The settings this process uses: the shared segment, or the process-local
// fallback. Null only before the first attach.
extern TraceSettings *gTraceSettings;

// Called after every change of gTraceSettings (attach, fallback, detach,
// a fork child's re-attach); null for none.
extern void (*gTraceSettingsMoved)();

// Attaches to the current segment name (the user's own unless a test chose
// another) and returns the settings; never null (falls back to local ones).
TraceSettings *AttachTraceSettingsNow();

// The settings, attaching on first use: a pointer load on every later call.
inline TraceSettings *SharedTraceSettings() {
    TraceSettings *settings = gTraceSettings;
    return settings ? settings : AttachTraceSettingsNow();
}

// The mask is read on every traced call without the lock; a single 32-bit
// word read and written atomically (relaxed) by all processes.
inline uint32_t LoadTraceMask(TraceSettings *settings) {
    return std::atomic_ref<uint32_t>(settings->mask).load(std::memory_order_relaxed);
}
inline void StoreTraceMask(TraceSettings *settings, uint32_t mask) {
    std::atomic_ref<uint32_t>(settings->mask).store(mask, std::memory_order_relaxed);
}

// Excludes other processes while the path is read or written; attaches first
// when this process is not attached, so read the settings pointer after
// locking. A child that
// inherited the attachment through fork attaches on its own first, since an
// inherited descriptor would share the parent's lock. No-ops for local
// settings; a lock that cannot be taken is not retried.
void LockTraceSettings();
void UnlockTraceSettings();

// Leaves the current segment (if any) and attaches to the segment `name`
// ("/name", at most 255 characters). Tests use it with a private name so that
// they never touch the user's own session. A name that cannot be used gives
// process-local settings with the initial values.
void AttachTraceSettings(const char *name);

// Removes this process from the segment's attach table and drops the segment
// when no live process is left. The next use attaches again (same name).
// Runs by itself when the library is unloaded or the process exits.
void DetachTraceSettings();

// True while this process uses the shared segment, false for local settings.
bool TraceSettingsAreShared();

}  // namespace kobu

#endif
