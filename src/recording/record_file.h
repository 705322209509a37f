// The record file: its configuration, its format (u32 version word 2, then
// MessageHeader-framed messages), the recording handle and the reading
// handles, and the mapping of file errors to error codes.
#ifndef KOBU_RECORDING_RECORD_FILE_H
#define KOBU_RECORDING_RECORD_FILE_H

#include <cstdint>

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
int32_t WriteRecordFile(const void *bytes, uint32_t n);
int32_t ReadFileHandle(int32_t handle, void *destination, uint32_t n);
int32_t SeekFileHandle(int32_t handle, int32_t offset, int32_t origin);
int32_t CloseFileHandle(int32_t handle);
int32_t CloseRecordFile();
bool IsRecordFileOpen();

}  // namespace kobu

#endif
