// The record file: its configuration, its format (u32 version word 2, then
// MessageHeader-framed messages), the recording handle and the reading
// handles, and the mapping of file errors to error codes.
#ifndef KOBU_RECORDING_RECORD_FILE_H
#define KOBU_RECORDING_RECORD_FILE_H

#include <cstdint>

#include "platform/platform.h"

namespace kobu {

constexpr uint32_t kPathBytes = 260;          // path with its terminating NUL
constexpr uint32_t kRecordFileVersion = 2;

extern char logfile[kPathBytes];   // path of the record file
extern int32_t logFileSize;        // stored and reported only; -1
extern uint32_t fileFullMode;      // non-zero: error alerts go to the console
extern uint32_t fileOpenMode;      // 0 playback, 1 append, other truncate
extern int32_t recordHandle;       // recording handle; -2 when closed
extern uint8_t versionCheckPending;  // the next version-word read tests the value

int32_t OpenRecordFile();
int32_t OpenRecordFileForReading();
int32_t ReadRecordHeader(int32_t handle);
// The rest of WriteRecordFile after a first write that did not take all n
// bytes (it gave `written`): further writes, or the failure with the part
// already written taken back out of the file.
int32_t FinishRecordWrite(const uint8_t *bytes, uint32_t n, int64_t written);

// Writes n bytes through recordHandle, calling the platform again after a
// short write, so that a message is stored whole or not at all: a part of one
// followed by later messages would make readers misframe everything after it.
// Gives n, or -1 when a write failed (the error is reported) or made no
// progress; the part already written is then taken back out of the file.
// Inline, with what follows a short or failed write out of line: each return
// after the system call costs about as much as a mispredicted one (the
// kernel's own calls leave the return predictions of user code behind), so
// every frame between the message's intake and the write makes recording
// slower.
inline int32_t WriteRecordFile(const void *bytes, uint32_t n) {
    if (n == 0) return 0;
    int64_t written = gPlatform.writeFile(recordHandle, bytes, n);
    if (written == static_cast<int64_t>(n)) return static_cast<int32_t>(n);
    return FinishRecordWrite(static_cast<const uint8_t *>(bytes), n, written);
}
int32_t ReadFileHandle(int32_t handle, void *destination, uint32_t n);
int32_t SeekFileHandle(int32_t handle, int32_t offset, int32_t origin);
int32_t CloseFileHandle(int32_t handle);
int32_t CloseRecordFile();
bool IsRecordFileOpen();

}  // namespace kobu

#endif
