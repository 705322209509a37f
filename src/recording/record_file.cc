// The record file: configuration exports, the recording handle, the reading
// handles of channels, the version word, and the mapping of the platform's
// error numbers onto error codes. Every file access goes through gPlatform.
#include "recording/record_file.h"

#include <cerrno>
#include <cstring>

#include "channels/channel_registry.h"
#include "control/config.h"
#include "control/errors.h"
#include "control/trace.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"

namespace kobu {

char logfile[kPathBytes] = "";
int32_t logFileSize = -1;
uint32_t fileFullMode = 0;
uint32_t fileOpenMode = 2;
int32_t recordHandle = -2;
uint8_t versionCheckPending = 1;

namespace {

constexpr int32_t kClosedHandle = -2;
constexpr uint32_t kTraceOpenMode = 3;
constexpr uint32_t kAppendOpenMode = 1;

// Error codes for a failed open (either kind), a failed write, and a failed
// read, seek or close; err is the positive error number.
uint32_t OpenErrorCode(int64_t err) {
    if (err == ENOENT) return InvalidLogfilePath;
    if (err == EMFILE) return InsufficientFileHandles;
    return InternalError;
}

uint32_t WriteErrorCode(int64_t err) {
    if (err == EBADF) return InvalidFileHandle;
    if (err == ENOSPC) return InsufficientDiskspace;
    return InternalError;
}

uint32_t AccessErrorCode(int64_t err) { return err == EBADF ? InvalidFileHandle : InternalError; }

// The facility counts as enabled for the caller: any processor for a null
// hpid, else that processor; a processor without an instance is not enabled.
bool ConfigurationLocked(const HpidRecord *hpid) {
    if (!hpid) return EnabledCount != 0;
    const ProcInstance *inst = LookupInstance(ProcIdOf(hpid));
    return inst && inst->Enabled == 1;
}

// Stores a new configuration when it differs in path, size or open mode.
// A path that does not fit the 260-byte buffer stores nothing: -1.
// A null or empty path, or a change of fileFullMode alone, stores nothing: 0.
int32_t StoreLogConfig(const char *path, int32_t size, uint32_t fullMode, uint32_t openMode) {
    if (!path || path[0] == '\0') return 0;
    bool differs = strncmp(path, logfile, kPathBytes) != 0 || size != logFileSize || openMode != fileOpenMode;
    if (!differs) return 0;
    size_t length = strnlen(path, kPathBytes);
    if (length >= kPathBytes) return -1;
    memmove(logfile, path, length + 1);  // the caller may pass the stored text itself
    logFileSize = size;
    fileFullMode = fullMode;
    fileOpenMode = openMode;
    return 0;
}

// Mode 3 of the configuration call: the arguments configure the trace.
void ConfigureTrace(const char *name, int32_t mask, uint32_t enable) {
    if (name && name[0] != '\0') KOBU_traceSetName(name);
    KOBU_traceSetMask(static_cast<uint32_t>(mask));
    KOBU_traceSetEnable(static_cast<int32_t>(enable));
}

int32_t SetLogFileConfig(HpidRecord *hpid, const char *path, int32_t size, uint32_t fullMode, uint32_t openMode) {
    int32_t result;
    if (openMode == kTraceOpenMode) {
        ConfigureTrace(path, size, fullMode);
        result = 0;
    } else if (ConfigurationLocked(hpid)) {
        ReportError(kCategoryConfig, MustBeDisabled);
        result = -1;
    } else {
        result = StoreLogConfig(path, size, fullMode, openMode);
    }
    // One record per call, whichever way it went.
    Trace(KOBU_TRACE_SETLOGFILECFG, TracePointer(hpid), TracePointer(path ? path : ""), TraceNumber(size),
          TraceNumber(fullMode), TraceNumber(openMode), TraceNumber(result));
    return result;
}

// Writes the version word into the empty file behind recordHandle.
// Fails (false) when not a single byte could be written.
bool WriteVersionWord() {
    uint8_t word[4];
    StoreU32(word, kRecordFileVersion);
    return WriteRecordFile(word, sizeof word) > 0;
}

constexpr int64_t kNoCut = -1;
constexpr int64_t kScanFailed = -2;
constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kScanWindow = 16384;

// The offset where the record file behind fd must end so that it holds only
// whole messages: the end of the last whole message, or 0 when not even the
// version word is whole. kNoCut when nothing is to be cut: the file ends
// after a whole message, its version word is not 2 (not a file of this
// format: left as it is), or a count below the header's size makes the rest
// unframeable (damage inside the file, not a message cut short: no bytes are
// given up for it). kScanFailed when a read or seek failed (reported).
// Reads the file in windows, each starting at a message, and moves fd.
int64_t FindUnfinishedTail(int32_t fd, int64_t end) {
    uint8_t window[kScanWindow];
    if (end < 4) return 0;
    int64_t pos = gPlatform.seekFile(fd, 0, kSeekSet);
    if (pos < 0) {
        ReportError(kCategoryGeneral, AccessErrorCode(-pos));
        return kScanFailed;
    }
    if (ReadFileHandle(fd, window, 4) != 4) return kScanFailed;
    if (LoadU32(window) != kRecordFileVersion) return kNoCut;
    pos = 4;
    for (;;) {
        if (pos == end) return kNoCut;
        if (end - pos < kHeaderBytes) return pos;
        int64_t at = gPlatform.seekFile(fd, pos, kSeekSet);
        if (at < 0) {
            ReportError(kCategoryGeneral, AccessErrorCode(-at));
            return kScanFailed;
        }
        uint32_t want = end - pos < kScanWindow ? static_cast<uint32_t>(end - pos) : kScanWindow;
        int32_t got = ReadFileHandle(fd, window, want);
        if (got < static_cast<int32_t>(kHeaderBytes)) return kScanFailed;  // a failure, or the file shrank
        uint32_t offset = 0;
        while (offset + 2 <= static_cast<uint32_t>(got)) {
            int64_t start = pos + offset;
            if (end - start < kHeaderBytes) return start;
            uint32_t count = LoadU16(window + offset);
            if (count < kHeaderBytes) return kNoCut;
            if (start + count > end) return start;
            offset += count;
        }
        pos += offset;
    }
}

// Append mode: cuts an unfinished last message (a recording that ended
// mid-write) off the file behind fd, so that the messages appended next are
// framed; a file cut to nothing gets its version word again. Channels that
// had read past the cut are placed back at it. False when the file could not
// be scanned, cut or given its version word (reported); the file may then
// have been cut.
bool CutUnfinishedTail(int32_t fd) {
    int64_t end = gPlatform.seekFile(fd, 0, kSeekEnd);
    if (end < 0) {
        ReportError(kCategoryGeneral, AccessErrorCode(-end));
        return false;
    }
    int64_t cut = FindUnfinishedTail(fd, end);
    if (cut == kScanFailed) return false;
    if (cut == kNoCut) return true;
    int32_t rc = gPlatform.truncateFile(fd, cut);
    if (rc < 0) {
        ReportError(kCategoryGeneral, AccessErrorCode(-static_cast<int64_t>(rc)));
        return false;
    }
    PlaceChannelsBeforeCut(cut);
    return cut > 0 || WriteVersionWord();
}

}  // namespace

// Opens the recording handle (append for open mode 1, else truncate) and puts
// the version word into an empty file. A truncating open restarts every
// reading channel at the start of the emptied file; an appending open first
// cuts an unfinished last message off. Does nothing (0) in memory mode or when
// the handle is open already. Fails with -11 when the file cannot be opened and
// -7 when its end cannot be found, its unfinished tail cannot be cut or the
// version word cannot be written; recordHandle stays -2 then.
int32_t OpenRecordFile() {
    if (recordHandle != kClosedHandle || MemoryMode()) return 0;
    int32_t fd = gPlatform.openFile(logfile, fileOpenMode == kAppendOpenMode ? kOpenAppend : kOpenTruncate);
    if (fd < 0) {
        ReportError(kCategoryGeneral, OpenErrorCode(-static_cast<int64_t>(fd)));
        recordHandle = kClosedHandle;
        return -11;
    }
    recordHandle = fd;  // WriteRecordFile writes through it
    // An emptied file holds none of the bytes the channels were placed in: a
    // channel left at its old offset would wait past every new message (or
    // frame old and new bytes together) and lose them without a report.
    if (fileOpenMode != kAppendOpenMode) RestartChannelsOnEmptiedFile();
    // A file whose end cannot be found is not recorded into: taking the
    // failure for content would leave an empty file without its version word,
    // and readers would misframe every message in it.
    int32_t end = SeekFileHandle(fd, 0, kSeekEnd);
    if (end > 0 && (fileOpenMode != kAppendOpenMode || CutUnfinishedTail(fd))) return fd;
    if (end == 0 && WriteVersionWord()) return fd;
    CloseFileHandle(fd);
    recordHandle = kClosedHandle;
    return -7;
}

// Opens a read-only handle on the record file. In memory mode nothing is done
// (-2). A missing file reports code 5 and gives -2; any other failure reports
// per the open mapping and gives -1.
int32_t OpenRecordFileForReading() {
    if (MemoryMode()) return kClosedHandle;
    int32_t fd = gPlatform.openFile(logfile, kOpenReadOnly);
    if (fd >= 0) return fd;
    int64_t err = -static_cast<int64_t>(fd);
    ReportError(kCategoryGeneral, OpenErrorCode(err));
    return err == ENOENT ? kClosedHandle : -1;
}

// Reads the version word through handle: 4 when read (and accepted), 0 at
// the end of an empty file, -1 on a read failure, -2 for a file shorter than
// the word, -3 when the first version-word read since load finds a value
// other than 2. Only that first read tests the value.
int32_t ReadRecordHeader(int32_t handle) {
    uint8_t word[4];
    int32_t got = ReadFileHandle(handle, word, sizeof word);
    if (got == 0 || got == -1) return got;
    if (got < 4) return -2;
    bool test = versionCheckPending != 0;
    versionCheckPending = 0;
    if (test && LoadU32(word) != kRecordFileVersion) return -3;
    return 4;
}

namespace {

// Cuts the part of a message that a failed write left at the end of the
// recording, so that the next message starts where this one did. The file
// offset after the part is its end (every write goes to the end), and a
// truncate-mode handle is moved back there too. A failure here is reported.
void TakeBackPartialWrite(uint32_t written) {
    int64_t end = gPlatform.seekFile(recordHandle, 0, kSeekCurrent);
    int64_t start = end - static_cast<int64_t>(written);
    int64_t rc = end < 0 ? end : start < 0 ? -EIO : gPlatform.truncateFile(recordHandle, start);
    if (rc >= 0) rc = gPlatform.seekFile(recordHandle, start, kSeekSet);
    if (rc < 0) ReportError(kCategoryGeneral, AccessErrorCode(-rc));
}

}  // namespace

// written is what the first write gave: a failure (<= 0) or fewer than n.
int32_t FinishRecordWrite(const uint8_t *bytes, uint32_t n, int64_t written) {
    uint32_t total = 0;
    for (;;) {
        if (written <= 0) {
            if (written < 0) ReportError(kCategoryGeneral, WriteErrorCode(-written));
            if (total > 0) TakeBackPartialWrite(total);
            return -1;
        }
        total += static_cast<uint32_t>(written);
        if (total >= n) return static_cast<int32_t>(total);
        written = gPlatform.writeFile(recordHandle, bytes + total, n - total);
    }
}

// Reads up to n bytes: the count (0 at the end of the file), or -1 after
// reporting the error; destination is untouched then.
int32_t ReadFileHandle(int32_t handle, void *destination, uint32_t n) {
    int64_t got = gPlatform.readFile(handle, destination, n);
    if (got < 0) {
        ReportError(kCategoryGeneral, AccessErrorCode(-got));
        return -1;
    }
    return static_cast<int32_t>(got);
}

// Moves the handle: the new position, or -1 after reporting the error. A
// position beyond the 32-bit range is given as INT32_MAX rather than as a
// negative number that would read as a failure.
int32_t SeekFileHandle(int32_t handle, int32_t offset, int32_t origin) {
    int64_t position = gPlatform.seekFile(handle, offset, origin);
    if (position < 0) {
        ReportError(kCategoryGeneral, AccessErrorCode(-position));
        return -1;
    }
    return position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(position);
}

// Closes handle: 0, also for the closed handle -2, or -1 after reporting.
int32_t CloseFileHandle(int32_t handle) {
    if (handle == kClosedHandle) return 0;
    int32_t result = gPlatform.closeFile(handle);
    if (result < 0) {
        ReportError(kCategoryGeneral, AccessErrorCode(-static_cast<int64_t>(result)));
        return -1;
    }
    return 0;
}

// Closes the recording handle, which is -2 afterwards in every case. A failure
// is reported once more as an internal error and gives -1.
int32_t CloseRecordFile() {
    int32_t result = CloseFileHandle(recordHandle);
    if (result != 0) ReportError(kCategoryGeneral, InternalError);
    recordHandle = kClosedHandle;
    return result;
}

bool IsRecordFileOpen() { return recordHandle >= 0; }

}  // namespace kobu

using namespace kobu;

// Configures the record file, or with open mode 3 the trace. Refused (-1,
// code 8) while the facility is enabled for the caller; -1 for a path of more
// than 259 characters, which leaves the whole configuration unchanged.
extern "C" KOBU_API int32_t KOBU_SetLogFileConfig(HpidRecord *hpid, const char *logfile, int32_t size,
                                                 uint32_t fileFullMode, uint32_t fileOpenMode) {
    return SetLogFileConfig(hpid, logfile, size, fileFullMode, fileOpenMode);
}

extern "C" KOBU_API int32_t _KOBU_ConfigureLogFile(HpidRecord *hpid, const char *logfile, int32_t size,
                                                  uint32_t fileFullMode, uint32_t fileOpenMode) {
    return SetLogFileConfig(hpid, logfile, size, fileFullMode, fileOpenMode);
}

// Hands out the stored configuration; the path is the stored text itself.
// Null out-pointers are skipped. Always 0.
extern "C" KOBU_API int32_t KOBU_GetLogFileConfig(HpidRecord *, const char **logfileOut, int32_t *sizeOut,
                                                 uint32_t *fileFullModeOut, uint32_t *fileOpenModeOut) {
    if (logfileOut) *logfileOut = kobu::logfile;
    if (sizeOut) *sizeOut = logFileSize;
    if (fileFullModeOut) *fileFullModeOut = kobu::fileFullMode;
    if (fileOpenModeOut) *fileOpenModeOut = kobu::fileOpenMode;
    return 0;
}

// Reopens an open recording handle, which empties the file unless the open
// mode is append. Nothing happens while the handle is closed. Always 0.
extern "C" KOBU_API int32_t KOBU_Erase(void) {
    if (!IsRecordFileOpen()) return 0;
    CloseRecordFile();
    OpenRecordFile();
    return 0;
}

// As KOBU_Erase, but opens the record file even when it was closed. Always 0.
extern "C" KOBU_API int32_t KOBU_EraseLogFile(void) {
    if (IsRecordFileOpen()) CloseRecordFile();
    OpenRecordFile();
    return 0;
}

extern "C" KOBU_API int32_t KOBU_Record(void) { return -10; }
