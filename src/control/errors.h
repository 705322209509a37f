// Error reporting: ReportError counts every report, alerts the user for the
// serious codes and queues (category, code) pairs in the ErrorStore of at most
// 500 entries, which host applications drain through the exported calls.
#ifndef KOBU_CONTROL_ERRORS_H
#define KOBU_CONTROL_ERRORS_H

#include <cstdint>

namespace kobu {

enum ErrorCode : uint32_t {
    InternalError = 0,
    InvalidFileHandle = 1,
    InsufficientMemory = 2,
    InsufficientDiskspace = 3,
    CannotStoreLogfilePath = 4,
    InvalidLogfilePath = 5,
    InsufficientFileHandles = 6,
    DataStreamError = 7,
    MustBeDisabled = 8,
    TooFewMainBuffers = 9,
    MainBufferTooSmall = 10,
    MessageTooLarge = 11,
    InvalidReadRequest = 12,
    FlowPaused = 13,
    FlowResumed = 14,
    PauseFailed = 15,
    ResumeFailed = 16,
    HostBuffersFull = 17,
    ServerReset = 18,
    RegistrationFailed = 19,
};

// Categories: a mask with one bit set.
constexpr uint32_t kCategoryGeneral = 1;   // initialisation, files, data stream, registration
constexpr uint32_t kCategoryConfig = 2;    // refused configuration calls
constexpr uint32_t kCategoryDataFlow = 4;  // sizes, read requests, flow control, reset
constexpr uint32_t kAllCategories = 0xFFFFFFFFu;
constexpr uint32_t kErrorStoreLimit = 500;

void ReportError(uint32_t category, uint32_t code);
uint32_t CountErrors(uint32_t mask);
const char *TakeErrorMessage(uint32_t mask);  // null when no entry matches
void RemoveErrors(uint32_t mask);

const char *ErrorMessage(uint32_t code);  // the code's text; code 0's for out-of-range codes
const char *ErrorName(uint32_t code);     // the enumerator name, e.g. "InternalError"

}  // namespace kobu

#endif
