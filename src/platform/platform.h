// The platform layer: every call into the operating system goes through the
// one table `gPlatform`, so the rest of the server reads as portable code and
// tests can replace single entries (fault injection, a fixed clock, captured
// output). Failures come back as negative error numbers (-errno), never
// through a global.
#ifndef KOBU_PLATFORM_PLATFORM_H
#define KOBU_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace kobu {

// Open modes of the record file.
enum PlatformOpenMode : int32_t {
    kOpenReadOnly = 0,   // read-only
    kOpenTruncate = 1,   // read-write, created when missing, locked, then emptied
    kOpenAppend = 2,     // read-write, created when missing, locked, every write at the end
};

// Origins of seekFile (the same numbers as SEEK_SET, SEEK_CUR, SEEK_END).
enum PlatformSeekOrigin : int32_t { kSeekSet = 0, kSeekCurrent = 1, kSeekEnd = 2 };

// Local date and time for trace line prefixes.
struct PlatformTime {
    int32_t year;          // full year, e.g. 2026
    int32_t month;         // 1..12
    int32_t day;           // 1..31
    int32_t hour;          // 0..23
    int32_t minute;        // 0..59
    int32_t second;        // 0..60
    int32_t millisecond;   // 0..999
};

struct PlatformOps {
    // Record file access. Each returns a non-negative result or -errno.
    // fd; O_CLOEXEC, 0666, sequential hint. Read-only never blocks in the
    // open (a FIFO without a writer then reads as empty); the recording modes
    // hold flock(LOCK_EX|LOCK_NB) on the file (-EWOULDBLOCK while another
    // handle holds it) and kOpenTruncate empties the file only once locked.
    int32_t (*openFile)(const char *path, int32_t mode);
    int64_t (*readFile)(int32_t fd, void *buffer, uint32_t n);           // bytes read, 0 at the end
    int64_t (*writeFile)(int32_t fd, const void *buffer, uint32_t n);    // bytes written
    int64_t (*seekFile)(int32_t fd, int64_t offset, int32_t origin);     // new position
    int32_t (*closeFile)(int32_t fd);                                    // 0
    int32_t (*truncateFile)(int32_t fd, int64_t length);                 // 0; the file ends at length
    // The working directory into buffer (NUL-terminated): 0 or -errno
    // (-ENOMEM, -ERANGE when it does not fit, anything else).
    int32_t (*currentDirectory)(char *buffer, uint32_t size);
    // The current local time with milliseconds.
    void (*localTime)(PlatformTime *out);
    // Heap memory. allocate returns null when memory is short.
    void *(*allocate)(size_t n);
    void (*release)(void *p);
    // Diagnostic output.
    void (*writeStandardError)(const char *text, size_t n);
    void (*writeStandardOutput)(const char *text, size_t n);
    bool (*standardErrorIsTerminal)(void);
    // Text streams for the trace file: open "w" (created or emptied, close-on-exec),
    // write, flush-and-close. openText returns null on failure.
    void *(*openText)(const char *path);
    void (*writeText)(void *stream, const char *text, size_t n);
    void (*closeText)(void *stream);
};

// The live table; tests overwrite entries and put the defaults back.
extern PlatformOps gPlatform;
// The table as the library starts with it.
extern const PlatformOps kDefaultPlatform;

// Heap helpers over gPlatform: every record of the server is allocated here.
void *Allocate(size_t n);       // null when memory is short
void *AllocateZero(size_t n);   // zero-filled; null when memory is short
void Release(void *p);          // null is ignored
char *CopyText(const char *text);  // heap copy, null on failure or for null text

// Runs handler in the child after every fork of this process (registered once
// per handler), so per-process resources are not used by a copy of the process.
void OnForkChild(void (*handler)());

}  // namespace kobu

#endif
