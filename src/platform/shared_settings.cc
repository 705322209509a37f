// POSIX shared memory implementation of the shared trace settings.
#include "platform/shared_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kobu {

TraceSettings *gTraceSettings = nullptr;
void (*gTraceSettingsMoved)() = nullptr;

namespace {

// Every change of gTraceSettings goes through here, so that a cached view of
// the settings (the trace module's mask word) never outlives its mapping.
void PointSettingsAt(TraceSettings *settings) {
    gTraceSettings = settings;
    if (gTraceSettingsMoved) gTraceSettingsMoved();
}

constexpr uint32_t kSegmentMagic = 0x4B425453u;  // "KBTS"
constexpr uint32_t kSegmentVersion = 1;
constexpr uint32_t kAttachSlots = 1024;          // processes recorded at once
constexpr uint32_t kNameSize = 256;
constexpr int kOpenAttempts = 4;                 // retries when the object is dropped meanwhile
constexpr long kLockWaitNs = 100L * 1000 * 1000;  // an attach waits this long for the lock at most
constexpr long kLockPauseNs = 1000L * 1000;       // between two attempts to take it

// The layout of the shared object.
struct SharedSegment {
    uint32_t magic;              // kSegmentMagic once initialised
    uint32_t version;            // kSegmentVersion
    uint32_t size;               // sizeof(SharedSegment)
    uint32_t attachedCount;      // used entries of pids
    TraceSettings settings;      // what every process reads
    int32_t pids[kAttachSlots];  // attached processes; 0 marks a free slot
};

SharedSegment *gSegment = nullptr;  // mapping of the attached segment, or null
int gSegmentFd = -1;                // descriptor carrying the lock
pid_t gOwnerPid = 0;                // process that attached (a fork child differs)
TraceSettings gLocalSettings;       // fallback when shared memory cannot be used
char gSegmentName[kNameSize] = "";  // name used by every attach

void ResetSettings(TraceSettings *settings) {
    memset(settings->path, 0, sizeof settings->path);
    memcpy(settings->path, kDefaultTracePath, sizeof kDefaultTracePath);
    StoreTraceMask(settings, kInitialTraceMask);
}

void ChooseDefaultName() {
    if (gSegmentName[0] == '\0')
        snprintf(gSegmentName, sizeof gSegmentName, "/kobu-trace-%u", static_cast<unsigned>(geteuid()));
}

// flock retried across signals; false when the lock cannot be taken.
bool Flock(int fd, int operation) {
    int r;
    do {
        r = flock(fd, operation);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

// Nanoseconds from `since` to now on the monotonic clock.
long long NanosecondsSince(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec - since.tv_sec) * 1000000000LL + (now.tv_nsec - since.tv_nsec);
}

// The exclusive lock without blocking, tried again every millisecond for at
// most 100 ms: a process that keeps it (a stuck holder, or one of another
// user who planted the object) must not stop this one at load. False when it
// cannot be taken; *held then tells whether it stayed held the whole time.
bool LockWithinWait(int fd, bool *held) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (Flock(fd, LOCK_EX | LOCK_NB)) return true;
        *held = errno == EWOULDBLOCK;
        if (!*held || NanosecondsSince(start) >= kLockWaitNs) return false;
        timespec pause = {0, kLockPauseNs};
        nanosleep(&pause, nullptr);
    }
}

// Says once per process on standard error that the settings stayed locked.
void TellLockedOnce(const char *name) {
    static bool told = false;
    if (told) return;
    told = true;
    fprintf(stderr,
            "kobu: the shared trace settings %s stayed locked for 100 ms; "
            "this process uses trace settings of its own\n",
            name);
}

bool ProcessIsAlive(int32_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Under the lock: forgets processes that no longer exist.
void DropDeadProcesses(SharedSegment *segment) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < kAttachSlots; ++i) {
        if (segment->pids[i] != 0 && !ProcessIsAlive(segment->pids[i])) segment->pids[i] = 0;
        if (segment->pids[i] != 0) ++count;
    }
    segment->attachedCount = count;
}

// Under the lock: records pid once. A full table leaves it unrecorded (the
// settings are still used; they may then be reset while this process runs).
void RecordProcess(SharedSegment *segment, int32_t pid) {
    int32_t freeSlot = -1;
    for (uint32_t i = 0; i < kAttachSlots; ++i) {
        if (segment->pids[i] == pid) return;
        if (segment->pids[i] == 0 && freeSlot < 0) freeSlot = static_cast<int32_t>(i);
    }
    if (freeSlot < 0) return;
    segment->pids[freeSlot] = pid;
    ++segment->attachedCount;
}

void ForgetProcess(SharedSegment *segment, int32_t pid) {
    for (uint32_t i = 0; i < kAttachSlots; ++i)
        if (segment->pids[i] == pid) segment->pids[i] = 0;
}

bool HeaderIsValid(const SharedSegment *segment) {
    return segment->magic == kSegmentMagic && segment->version == kSegmentVersion &&
           segment->size == sizeof(SharedSegment);
}

void InitialiseSegment(SharedSegment *segment) {
    memset(segment, 0, sizeof *segment);
    ResetSettings(&segment->settings);
    segment->magic = kSegmentMagic;
    segment->version = kSegmentVersion;
    segment->size = sizeof(SharedSegment);
}

// The object must belong to this user and be private to it: another user
// could otherwise plant an object under our name.
bool ObjectIsOurs(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

enum OpenResult { kOpened, kRetry, kFailed, kLocked };

// Opens, checks, locks, sizes and maps the object; on kOpened the lock is
// held and the header is valid. kLocked when the lock stayed held for the
// whole wait. Leaves nothing open on the other results.
OpenResult OpenLockedSegment(const char *name, int *fdOut, SharedSegment **segmentOut) {
    // shm_open always sets close-on-exec on Linux.
    int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return kFailed;
    // Owner and mode before the lock: the lock of an object that is not ours
    // may be held by whoever planted it.
    struct stat st;
    if (fstat(fd, &st) != 0 || !ObjectIsOurs(st)) {
        close(fd);
        return kFailed;
    }
    bool held = false;
    if (!LockWithinWait(fd, &held)) {
        close(fd);
        return held ? kLocked : kFailed;
    }
    if (fstat(fd, &st) != 0) {
        close(fd);  // closing the last descriptor releases the lock
        return kFailed;
    }
    if (st.st_nlink == 0) {  // dropped by a detaching process after our open
        close(fd);
        return kRetry;
    }
    bool fresh = st.st_size == 0;
    if (fresh && ftruncate(fd, sizeof(SharedSegment)) != 0) {
        close(fd);
        return kFailed;
    }
    if (!fresh && st.st_size != static_cast<off_t>(sizeof(SharedSegment))) {
        close(fd);  // another layout: leave it to whoever uses it
        return kFailed;
    }
    void *p = mmap(nullptr, sizeof(SharedSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return kFailed;
    }
    SharedSegment *segment = static_cast<SharedSegment *>(p);
    // A header that is not valid at the right size is one whose creator died
    // while setting it up (the lock was released with it).
    if (fresh || !HeaderIsValid(segment)) InitialiseSegment(segment);
    *fdOut = fd;
    *segmentOut = segment;
    return kOpened;
}

TraceSettings *UseLocalSettings() {
    ResetSettings(&gLocalSettings);
    PointSettingsAt(&gLocalSettings);
    return gTraceSettings;
}

// Forgets the mapping without touching the attach table (for a fork child,
// whose inherited entry belongs to the parent).
void ForgetMapping() {
    if (gSegment) munmap(gSegment, sizeof(SharedSegment));
    if (gSegmentFd >= 0) close(gSegmentFd);
    gSegment = nullptr;
    gSegmentFd = -1;
    PointSettingsAt(nullptr);
}

TraceSettings *AttachByName() {
    int fd = -1;
    SharedSegment *segment = nullptr;
    OpenResult result = kRetry;
    for (int attempt = 0; attempt < kOpenAttempts && result == kRetry; ++attempt)
        result = OpenLockedSegment(gSegmentName, &fd, &segment);
    if (result == kLocked) TellLockedOnce(gSegmentName);
    if (result != kOpened) return UseLocalSettings();
    DropDeadProcesses(segment);
    if (segment->attachedCount == 0) ResetSettings(&segment->settings);
    pid_t self = getpid();
    RecordProcess(segment, self);
    Flock(fd, LOCK_UN);
    gSegment = segment;
    gSegmentFd = fd;
    gOwnerPid = self;
    PointSettingsAt(&segment->settings);
    return gTraceSettings;
}

// Attach on load, so that the settings live exactly while some process
// holds the library; detach on unload or exit.
__attribute__((constructor)) void AttachOnLoad() {
    if (!gTraceSettings) AttachTraceSettingsNow();
}

__attribute__((destructor)) void DetachOnUnload() { DetachTraceSettings(); }

}  // namespace

TraceSettings *AttachTraceSettingsNow() {
    ChooseDefaultName();
    return AttachByName();
}

void LockTraceSettings() {
    if (!gTraceSettings) AttachTraceSettingsNow();
    if (!gSegment) return;
    if (gOwnerPid != getpid()) {  // a fork child: attach with its own descriptor
        ForgetMapping();
        AttachByName();
        if (!gSegment) return;
    }
    Flock(gSegmentFd, LOCK_EX);
}

void UnlockTraceSettings() {
    if (gSegment) Flock(gSegmentFd, LOCK_UN);
}

void AttachTraceSettings(const char *name) {
    DetachTraceSettings();
    size_t length = name ? strlen(name) : 0;
    if (length == 0 || length >= kNameSize) {
        gSegmentName[0] = '\0';
        UseLocalSettings();
        return;
    }
    memcpy(gSegmentName, name, length + 1);
    AttachByName();
}

void DetachTraceSettings() {
    if (gSegment && gOwnerPid == getpid() && Flock(gSegmentFd, LOCK_EX)) {
        ForgetProcess(gSegment, gOwnerPid);
        DropDeadProcesses(gSegment);
        // Dropped under the lock: a process waiting for it sees the object
        // unlinked and opens a new one.
        if (gSegment->attachedCount == 0) shm_unlink(gSegmentName);
        Flock(gSegmentFd, LOCK_UN);
    }
    ForgetMapping();
}

bool TraceSettingsAreShared() { return gSegment != nullptr && gTraceSettings == &gSegment->settings; }

}  // namespace kobu
