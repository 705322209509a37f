// Enabling, disabling and target events. The first processor enabled makes
// the data place ready (the host buffer store in memory mode, the record file
// in file mode); the last one disabled gives it back. Target events set the
// run state; a restart or reset drops everything held for the processor.
#include "processors/enabling.h"

#include "channels/channel_registry.h"
#include "channels/host_store.h"
#include "control/config.h"
#include "control/errors.h"
#include "control/trace.h"
#include "platform/alert.h"
#include "processors/family_ops.h"
#include "processors/processor_table.h"
#include "processors/registration.h"
#include "protocol/delivery.h"
#include "protocol/intake.h"
#include "recording/record_file.h"

namespace kobu {

uint32_t EnabledCount = 0;

namespace {

constexpr int32_t kEnableNoRecordFile = -13;
constexpr int32_t kEnableBadRecordFile = -8;
constexpr int32_t kNotSupported = -10;

constexpr uint32_t kRunStateReset = 1;
constexpr uint32_t kRunStateRunning = 2;
constexpr uint32_t kRunStateCompleted = 3;

constexpr const char *kTooFewBuffersTitle = "WARNING : Too Few KOBU Host Buffers";
constexpr const char *kTooFewBuffersText =
    "You have enabled KOBU on more CPUs than there are KOBU host buffers.\n"
    "You should configure KOBU to have at least as many host buffers as there are CPUs which will "
    "simultaneously transmit data to the host.\n"
    "Failure to do so may result in data loss.";

// Playback: the record file must exist and start with an acceptable version
// word; the test handle is closed again. -13 for a missing file, -1 for any
// other open failure, -8 for a short, unreadable or refused version word.
int32_t CheckRecordFileForPlayback() {
    int32_t handle = OpenRecordFileForReading();
    if (handle == -2) {
        return kEnableNoRecordFile;
    }
    if (handle < 0) {
        return -1;
    }
    int32_t header = ReadRecordHeader(handle);
    CloseFileHandle(handle);
    return header < 0 ? kEnableBadRecordFile : 0;
}

// Makes the data place of the current buffering mode ready: 0, or the result
// of KOBU_Enable for the failure. A record file already open for writing
// counts as ready. The file and store modules report their own errors.
int32_t PrepareDataPlace() {
    if (MemoryMode()) {
        return StoreCreate() ? 0 : -1;
    }
    if (fileOpenMode == 0) {
        return CheckRecordFileForPlayback();
    }
    return OpenRecordFile() < 0 ? -1 : 0;
}

}  // namespace

// Never fails; an instance that is not enabled (or none) is left alone.
void DropEnabled(ProcInstance *inst) {
    if (inst == nullptr || inst->Enabled == 0) {
        return;
    }
    inst->Enabled = 0;
    if (EnabledCount > 0) {
        EnabledCount--;
    }
    if (EnabledCount == 0) {
        GiveBackDataPlace();
    }
}

// Gives back whatever data place exists, whatever the buffering mode is now:
// the mode may have changed while processors were enabled, and a place left
// behind would leak (a leftover store would also block the next first enable).
void GiveBackDataPlace() {
    if (StoreExists()) {
        StoreDestroy();
    }
    if (IsRecordFileOpen()) {
        CloseRecordFile();
    }
}

// Nothing happens for a processor that is not live. The outcome of the link
// restart is ignored; every step runs.
void ResetProcessor(uint32_t ProcID) {
    if (!IsLiveProcessor(ProcID)) {
        return;
    }
    ProcInstance *inst = LookupInstance(ProcID);
    if (inst->Enabled == 1 && inst->LinkReady == 1 && inst->ProcType < kFamilyCount) {
        FamilyOpsTable[inst->ProcType].RestartLink(ProcID);
        RecoverTarget(ProcID, 1);
    }
    flowPaused = 0;
    if (MemoryMode()) {
        StoreRetagProcessor(ProcID);
    }
    ResetInputChannels(ProcID);
    ResetOutputChannels(ProcID);
    // The driver was called above; take the instance again rather than trust
    // the earlier address.
    inst = LookupInstance(ProcID);
    if (inst != nullptr) {
        EmptySendQueue(inst);
    }
    intakeStarted = 0;
    if (inst != nullptr) {
        inst->RunState = kRunStateReset;
    }
    RemoveErrors(kAllCategories);
    ReportError(kCategoryDataFlow, ServerReset);
}

}  // namespace kobu

using namespace kobu;

// -1 for a processor that is not live, -1/-8/-13 when the data place cannot be
// prepared; EnabledCount and Enabled are unchanged on every failure.
extern "C" KOBU_API int32_t KOBU_Enable(HpidRecord *hpid) {
    uint32_t p = ProcIdOf(hpid);
    int32_t result = -1;
    if (IsLiveProcessor(p)) {
        ProcInstance *inst = LookupInstance(p);
        if (inst->Enabled == 1) {
            result = 0;
        } else {
            result = EnabledCount == 0 ? PrepareDataPlace() : 0;
            if (result == 0) {
                EnabledCount++;
                if (EnabledCount > mainBufferCount) {
                    AlertBox(kTooFewBuffersTitle, kTooFewBuffersText);
                }
                inst->Enabled = 1;
            }
        }
    }
    Trace(KOBU_TRACE_ENABLE, TracePointer(hpid), TraceNumber(p), TraceNumber(result));
    return result;
}

// -1 for a processor that is not live; disabling a disabled processor is 0.
extern "C" KOBU_API int32_t KOBU_Disable(HpidRecord *hpid) {
    uint32_t p = ProcIdOf(hpid);
    int32_t result = -1;
    if (IsLiveProcessor(p)) {
        DropEnabled(LookupInstance(p));
        result = 0;
    }
    Trace(KOBU_TRACE_DISABLE, TracePointer(hpid), TraceNumber(p), TraceNumber(result));
    return result;
}

// 0 for a processor that is not live; changes nothing.
extern "C" KOBU_API int32_t KOBU_IsEnabled(HpidRecord *hpid) {
    uint32_t p = ProcIdOf(hpid);
    if (!IsLiveProcessor(p)) {
        return 0;
    }
    return static_cast<int32_t>(LookupInstance(p)->Enabled);
}

// 1 only for a live processor that is not enabled; changes nothing.
extern "C" KOBU_API int32_t KOBU_IsKOBUConfigurable(HpidRecord *hpid) {
    uint32_t p = ProcIdOf(hpid);
    return IsLiveProcessor(p) && LookupInstance(p)->Enabled == 0 ? 1 : 0;
}

// -1 for events 0 and 1 on a processor that is not live (nothing changes),
// -10 for an event number outside 0..5.
extern "C" KOBU_API int32_t KOBU_OnEvent(HpidRecord *hpid, int32_t event) {
    uint32_t p = ProcIdOf(hpid);
    int32_t result = 0;
    switch (event) {
        case KOBU_EVENT_RUNNING:
        case KOBU_EVENT_PGM_COMPLETED:
            if (IsLiveProcessor(p)) {
                LookupInstance(p)->RunState = event == KOBU_EVENT_RUNNING ? kRunStateRunning : kRunStateCompleted;
            } else {
                result = -1;
            }
            break;
        case KOBU_EVENT_LOADED:
        case KOBU_EVENT_HALTED:
            break;
        case KOBU_EVENT_RESTARTED:
        case KOBU_EVENT_RESET:
            ResetProcessor(p);
            break;
        default:
            result = kNotSupported;
            break;
    }
    Trace(KOBU_TRACE_EVENT, TraceNumber(event), TraceNumber(result));
    return result;
}
