// POSIX implementation of the platform table.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kobu {
namespace {

// Closes fd after a failed step of PosixOpen and gives that step's -errno.
int32_t AbandonOpen(int fd, int err) {
    close(fd);
    return -err;
}

// A read-only open does not block: it is made non-blocking (a FIFO without a
// writer would otherwise wait for one for ever, and then reads as an empty
// file) and made blocking again once open. A recording open takes an
// exclusive flock without waiting (-EWOULDBLOCK while another handle holds
// it; an fcntl lock would go with the close of any reading handle of the
// process) and only then empties the file, so that a second recorder never
// truncates the file the first is writing.
int32_t PosixOpen(const char *path, int32_t mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case kOpenReadOnly: flags |= O_RDONLY | O_NONBLOCK; break;
        case kOpenTruncate: flags |= O_RDWR | O_CREAT; break;
        case kOpenAppend: flags |= O_RDWR | O_CREAT | O_APPEND; break;
        default: return -EINVAL;
    }
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -errno;
    if (mode == kOpenReadOnly) {
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) return AbandonOpen(fd, errno);
    } else {
        int r;
        do {
            r = flock(fd, LOCK_EX | LOCK_NB);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return AbandonOpen(fd, errno);
        // As O_TRUNC would: only a regular file is emptied (not a FIFO or a device).
        struct stat st;
        if (mode == kOpenTruncate && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            do {
                r = ftruncate(fd, 0);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return AbandonOpen(fd, errno);
        }
    }
    // The record file is read and written front to back.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

int64_t PosixRead(int32_t fd, void *buffer, uint32_t n) {
    ssize_t r;
    do {
        r = read(fd, buffer, n);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : r;
}

int64_t PosixWrite(int32_t fd, const void *buffer, uint32_t n) {
    ssize_t r;
    do {
        r = write(fd, buffer, n);
    } while (r < 0 && errno == EINTR);
    // r may be less than n, and the caller must then write the rest itself.
    return r < 0 ? -errno : r;
}

int64_t PosixSeek(int32_t fd, int64_t offset, int32_t origin) {
    // An origin other than kSeekSet and kSeekCurrent counts from the end of the file.
    int whence = origin == kSeekSet ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
    off_t r = lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -errno : static_cast<int64_t>(r);
}

int32_t PosixClose(int32_t fd) {
    // A close interrupted by a signal has released the descriptor on Linux; do not retry.
    return close(fd) < 0 ? -errno : 0;
}

int32_t PosixTruncate(int32_t fd, int64_t length) {
    int r;
    do {
        r = ftruncate(fd, static_cast<off_t>(length));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
}

int32_t PosixCurrentDirectory(char *buffer, uint32_t size) {
    return getcwd(buffer, size) ? 0 : -errno;
}

void PosixLocalTime(PlatformTime *out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 become year 2026, month 1.
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    out->millisecond = static_cast<int32_t>(ts.tv_nsec / 1000000);
}

// malloc(0) may return null, which a caller would take for a shortage of memory, so 0 bytes are
// requested as 1.
void *PosixAllocate(size_t n) { return malloc(n == 0 ? 1 : n); }
void PosixRelease(void *p) { free(p); }

// write may take only part of the text: if 4 of 10 bytes go out, text advances by 4 and the loop
// writes the other 6. An error other than EINTR, or a zero count, drops the rest.
void WriteAll(int fd, const char *text, size_t n) {
    while (n > 0) {
        ssize_t r = write(fd, text, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        text += r;
        n -= static_cast<size_t>(r);
    }
}

void PosixWriteStandardError(const char *text, size_t n) { WriteAll(STDERR_FILENO, text, n); }

void PosixWriteStandardOutput(const char *text, size_t n) {
    // Through stdio, so that the line keeps its place among the host's own output.
    fwrite(text, 1, n, stdout);
    fflush(stdout);
}

bool PosixStandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void *PosixOpenText(const char *path) { return fopen(path, "we"); }
void PosixWriteText(void *stream, const char *text, size_t n) {
    fwrite(text, 1, n, static_cast<FILE *>(stream));
    fflush(static_cast<FILE *>(stream));
}
void PosixCloseText(void *stream) { fclose(static_cast<FILE *>(stream)); }

}  // namespace

// Entries are matched by position, so they must follow the field order of PlatformOps; swapping
// two of the same signature, such as the standard error and output writers, would still compile.
const PlatformOps kDefaultPlatform = {
    PosixOpen,
    PosixRead,
    PosixWrite,
    PosixSeek,
    PosixClose,
    PosixTruncate,
    PosixCurrentDirectory,
    PosixLocalTime,
    PosixAllocate,
    PosixRelease,
    PosixWriteStandardError,
    PosixWriteStandardOutput,
    PosixStandardErrorIsTerminal,
    PosixOpenText,
    PosixWriteText,
    PosixCloseText,
};

PlatformOps gPlatform = kDefaultPlatform;

void *Allocate(size_t n) { return gPlatform.allocate(n); }

void *AllocateZero(size_t n) {
    void *p = gPlatform.allocate(n);
    if (p) memset(p, 0, n);
    return p;
}

void Release(void *p) {
    if (p) gPlatform.release(p);
}

char *CopyText(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(Allocate(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// Each call adds a registration, so passing the same handler twice runs it twice in the child.
void OnForkChild(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

}  // namespace kobu
