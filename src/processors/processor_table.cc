// The processor table: ProcID hand-out by KOBU_Init, the HpidRecord handles,
// ProcessorTable (entry 0 mirrors processor 1), RegisteredFlags, the rules
// that resolve a ProcID, the one-time set-up of the first KOBU_Init and the
// teardown of the KOBU_Quit that finds no instance left.
#include "processors/processor_table.h"

#include <cerrno>
#include <cstring>

#include "channels/channel_registry.h"
#include "control/errors.h"
#include "control/trace.h"
#include "foundation/block_cache.h"
#include "foundation/list.h"
#include "platform/platform.h"
#include "recording/record_file.h"

namespace kobu {

uint32_t ProcessorCount = 0;
ProcInstance *ProcessorTable[kTableSize] = {};
uint32_t RegisteredFlags[kTableSize] = {};

namespace {

constexpr char kDefaultFileName[] = "/logfile.kob";  // appended to the working directory
constexpr uint32_t kDefaultFileNameLength = sizeof(kDefaultFileName) - 1;

// Allocates the next HpidRecord with every slot filled and counts its ProcID.
// Null, with nothing changed, when the limit is reached or memory is short.
HpidRecord *HandOutRecord() {
    if (ProcessorCount >= kMaxProcessors) return nullptr;
    HpidRecord *record = static_cast<HpidRecord *>(AllocateZero(sizeof(HpidRecord)));
    if (!record) return nullptr;
    ProcessorCount++;
    record->Register = &KOBU_Register;
    record->Start_Message = &KOBU_Start_Message;
    record->End_Message = &KOBU_End_Message;
    record->Data_Received = &KOBU_Data_Received;
    record->Process_Data_Queue = &KOBU_Process_Data_Queue;
    record->ProcID = ProcessorCount;
    record->Unregister = &KOBU_Unregister;
    return record;
}

// The error code for a working directory that cannot be read.
uint32_t DirectoryErrorCode(int32_t failure) {
    if (failure == -ENOMEM) return InsufficientMemory;
    if (failure == -ERANGE) return CannotStoreLogfilePath;
    return InternalError;
}

// Writes "<working directory>/logfile.kob" into path (kPathBytes bytes).
// Reports code 2, 4 or 0 (category 1) and returns false when the directory
// cannot be read or the whole path with its NUL needs more than kPathBytes.
bool BuildDefaultRecordPath(char *path) {
    int32_t status = gPlatform.currentDirectory(path, kPathBytes);
    if (status != 0) {
        ReportError(kCategoryGeneral, DirectoryErrorCode(status));
        return false;
    }
    size_t length = strnlen(path, kPathBytes);
    if (length + kDefaultFileNameLength + 1 > kPathBytes) {
        ReportError(kCategoryGeneral, CannotStoreLogfilePath);
        return false;
    }
    memcpy(path + length, kDefaultFileName, kDefaultFileNameLength + 1);
    return true;
}

// The defaults applied once per load of the library: record file in the
// working directory, main buffers 1024 x 4 in file mode, both channel
// registries made empty. Returns false at the first step that fails (each
// step reports its own error) and leaves the later steps undone.
bool ApplyDefaults() {
    char path[kPathBytes];
    if (!BuildDefaultRecordPath(path)) return false;
    if (KOBU_SetLogFileConfig(nullptr, path, -1, 0, 2) != 0) return false;
    if (KOBU_SetMainBufferConfig(nullptr, 1024, 4, 0) != 0) return false;
    ResetInputChannels(0);
    ResetOutputChannels(0);
    return true;
}

}  // namespace

// The ProcID slot of the record; 0 without one.
uint32_t ProcIdOf(const HpidRecord *hpid) { return hpid ? static_cast<uint32_t>(hpid->ProcID) : 0; }

// Writes entry ProcID (entry 0 above ProcessorCount); processor 1 is mirrored into entry 0.
void StoreInstance(uint32_t ProcID, ProcInstance *instance) {
    ProcessorTable[ProcID <= ProcessorCount ? ProcID : 0] = instance;
    if (ProcID == 1) ProcessorTable[0] = instance;
}

// True while any entry 0..ProcessorCount holds an instance.
bool AnyInstanceLeft() {
    for (uint32_t p = 0; p <= ProcessorCount; p++) {
        if (ProcessorTable[p]) return true;
    }
    return false;
}

}  // namespace kobu

// Hands out the next ProcID with its HpidRecord, stored through both
// out-parameters (a null out-parameter is skipped). Returns -1, writing
// nothing and reporting nothing, when 65535 ProcIDs are out or memory is
// short. The first ProcID also applies the defaults; a failure there is
// reported and ends the call with 0 at once (no trace record).
extern "C" KOBU_API int32_t KOBU_Init(const char *BoardName, const char *CpuName, HpidRecord **hpidOut,
                                      HpidRecord **entryOut) {
    using namespace kobu;
    int32_t result = -1;
    HpidRecord *record = HandOutRecord();
    if (record) {
        if (hpidOut) *hpidOut = record;
        if (entryOut) *entryOut = record;
        result = 0;
        if (ProcIdOf(record) == 1 && !ApplyDefaults()) return 0;
    }
    Trace(KOBU_TRACE_INIT, TracePointer(BoardName), TracePointer(CpuName));
    if (record) RegisteredFlags[ProcIdOf(record)] = 0;
    return result;
}

// Gives the handle back: disables its processor when live, releases the
// record, and when no processor instance is left drops the channel
// registries, empties the ErrorStore and gives the List module's cached nodes
// back. The instance itself stays (only
// KOBU_Unregister releases it). Always 0.
extern "C" KOBU_API int32_t KOBU_Quit(HpidRecord *hpid) {
    using namespace kobu;
    Trace(KOBU_TRACE_QUIT);
    if (IsLiveProcessor(ProcIdOf(hpid))) KOBU_Disable(hpid);
    Release(hpid);
    if (!AnyInstanceLeft()) {
        DropRegistries();
        RemoveErrors(kAllCategories);
        ListReleaseCachedNodes();
        ReleaseCachedBlocks();
        ReleaseSpareMessages();
    }
    return 0;
}
