// Error reporting: the code table (names, texts, which codes alert), the
// error counter and the ErrorStore, a fixed ring of (category, code) pairs,
// so that reporting never allocates.
#include "control/errors.h"

#include "kobu.h"
#include "platform/alert.h"
#include "recording/record_file.h"

namespace kobu {
namespace {

constexpr uint32_t kCodeCount = 20;
constexpr const char *kAlertTitle = "KOBU Detected Error!";

struct ErrorInfo {
    const char *name;     // enumerator name
    const char *message;  // fixed text shown to the user and handed to hosts
    bool alerts;          // reporting it beeps and shows the box or console line
};

const ErrorInfo kErrors[kCodeCount] = {
    {"InternalError", "UNKNOWN INTERNAL ERROR: An internal error occured in KOBU", true},
    {"InvalidFileHandle", "Invalid File Handle!", true},
    {"InsufficientMemory", "Insufficient Memory!", true},
    {"InsufficientDiskspace", "Insufficient Diskspace!", true},
    {"CannotStoreLogfilePath", "Cannot store Logfile path!", true},
    {"InvalidLogfilePath", "Invalid Logfile path!", false},
    {"InsufficientFileHandles", "Insufficient file handles!", true},
    {"DataStreamError", "Error Detected in DataStream from Emulator", true},
    {"MustBeDisabled", "KOBU must be disabled in order to configure.", false},
    {"TooFewMainBuffers", "There must be at least 4 main buffers.", false},
    {"MainBufferTooSmall", "Main buffer must be at least 1024 bytes.", false},
    {"MessageTooLarge",
     "An KOBU message was received from the target \nwhich will not fit into the KOBU host buffer.\n\n"
     "To avoid data loss reconfigure KOBU so that the KOBU Host Buffers \nare at least as large as the "
     "largest target-to-host message and re-run \nthe application again.",
     true},
    {"InvalidReadRequest", "An invalid read request message was received.", false},
    {"FlowPaused", "Data Flow has been paused.", false},
    {"FlowResumed", "Data Flow has resumed.", false},
    {"PauseFailed", "Failure occured attempting to pause Data Flow. Data Loss Imminent.", true},
    {"ResumeFailed", "Failure occured attempting to resume Data Flow.", true},
    {"HostBuffersFull", "Host Buffers are full.  Incoming data has been lost.", true},
    {"ServerReset", "KOBU has been reset.", false},
    {"RegistrationFailed",
     "Error Detected in Registration with KOBU.\rAborting KOBU Registration.  KOBU is disabled for this "
     "session.\rContact your Emulator vendor and use Varsetup to select a different one.",
     true},
};

struct ErrorEntry {
    uint32_t category;  // the category passed to ReportError
    uint32_t code;      // 0..19
};

uint32_t errorCounter = 0;                 // accepted reports since load; only grows (wraps, never UB)
ErrorEntry errorStore[kErrorStoreLimit];   // ring of entries, oldest at storeFirst
uint32_t storeFirst = 0;                   // index of the oldest entry
uint32_t storeCount = 0;                   // entries held

// The slot of the i-th oldest entry.
ErrorEntry &EntryAt(uint32_t i) { return errorStore[(storeFirst + i) % kErrorStoreLimit]; }

bool Matches(const ErrorEntry &entry, uint32_t mask) { return (entry.category & mask) != 0; }

// Removes the i-th oldest entry, keeping the order of the others.
void RemoveEntryAt(uint32_t i) {
    for (uint32_t j = i; j + 1 < storeCount; j++) EntryAt(j) = EntryAt(j + 1);
    storeCount--;
    if (storeCount == 0) storeFirst = 0;
}

// Beep, then the console line when the record file configuration asks for
// it, else the modal box.
void AlertUser(const char *message) {
    AlertBeep();
    if (fileFullMode != 0) {
        AlertConsole(message);
    } else {
        AlertBox(kAlertTitle, message);
    }
}

}  // namespace

// Counts the report, alerts for serious codes and queues it unless it repeats
// the newest entry's code or the store is full. A code of 20 or more is
// replaced by code 0 with category 1. Never fails.
void ReportError(uint32_t category, uint32_t code) {
    if (code >= kCodeCount) {
        ReportError(kCategoryGeneral, InternalError);
        return;
    }
    errorCounter++;
    if (kErrors[code].alerts) AlertUser(kErrors[code].message);
    if (storeCount > 0 && EntryAt(storeCount - 1).code == code) return;
    if (storeCount == kErrorStoreLimit) return;
    EntryAt(storeCount) = {category, code};
    storeCount++;
}

// The number of entries whose category shares a bit with mask (all of them for 0xFFFFFFFF).
uint32_t CountErrors(uint32_t mask) {
    if (mask == kAllCategories) return storeCount;
    uint32_t matches = 0;
    for (uint32_t i = 0; i < storeCount; i++) {
        if (Matches(EntryAt(i), mask)) matches++;
    }
    return matches;
}

// Removes the oldest matching entry and returns its message; null, with the
// store unchanged, when no entry matches.
const char *TakeErrorMessage(uint32_t mask) {
    for (uint32_t i = 0; i < storeCount; i++) {
        if (Matches(EntryAt(i), mask)) {
            const char *message = kErrors[EntryAt(i).code].message;
            RemoveEntryAt(i);
            return message;
        }
    }
    return nullptr;
}

// Removes every matching entry in one pass, keeping the order of the rest.
void RemoveErrors(uint32_t mask) {
    if (mask == kAllCategories) {
        storeFirst = 0;
        storeCount = 0;
        return;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < storeCount; i++) {
        ErrorEntry entry = EntryAt(i);
        if (!Matches(entry, mask)) EntryAt(kept++) = entry;
    }
    storeCount = kept;
    if (storeCount == 0) storeFirst = 0;
}

const char *ErrorMessage(uint32_t code) { return kErrors[code < kCodeCount ? code : 0].message; }

const char *ErrorName(uint32_t code) { return kErrors[code < kCodeCount ? code : 0].name; }

}  // namespace kobu

// 1 while the ErrorStore holds an entry, else 0; removes nothing.
extern "C" KOBU_API int32_t KOBU_TestErr(void) { return kobu::CountErrors(kobu::kAllCategories) > 0 ? 1 : 0; }

// The oldest entry's message, removed from the store; null when it is empty.
extern "C" KOBU_API const char *KOBU_GetErrStr(void) { return kobu::TakeErrorMessage(kobu::kAllCategories); }

// The number of reports accepted since the library was loaded.
extern "C" KOBU_API int32_t KOBU_GetErrCount(void) { return static_cast<int32_t>(kobu::errorCounter); }
