// Emulator driver registration: decodes the driver's RegistrationRecord into
// the processor's ProcInstance (family, driver type, byte order, callbacks and
// the family's message-layout parameters) and releases it again on
// unregistration.
#include "processors/registration.h"

#include "control/errors.h"
#include "control/trace.h"
#include "foundation/fifo.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/delivery.h"

namespace kobu {

namespace {

// The family parameters (ProcInstance words 13..26) one family registers with.
struct FamilyParameters {
    uint32_t PlainHeader;     // messages use the common header layout
    uint32_t WordSize;        // unit of byte swapping and buffer alignment
    uint32_t DataEndian;      // byte order of message and transfer data (when not following Endian)
    uint32_t AccessSize;      // bytes moved by one target word access
    uint32_t FamilyParam17;   // stored, not consulted
    uint32_t FamilyParam18;   // stored, not consulted
    uint32_t AddrUnit;        // bytes per target address unit
    uint32_t FamilyParam20;   // stored, not consulted
    uint32_t ReadReqSize;     // size of a read-request body
    uint32_t AddrWidth;       // width of address fields in target messages
    uint32_t NotifyWidth;     // width of a read request's notify field
    uint32_t HeaderPad;       // extra header bytes in the minimum length
    uint32_t CountWidth;      // width of a target header's count field
    uint32_t SizeWidth;       // width of a read request's size field
    bool ForceBigEndian;      // the family is always big-endian, whatever the record says
    bool DataFollowsEndian;   // DataEndian is the processor's Endian
};

// Indexed by ProcType: Zorin, Kelvo, Mavra, Tuvik, Ploen.
constexpr FamilyParameters kFamilyParameters[kFamilyCount] = {
    {0, 4, 0, 4, 4, 4, 1, 1, 16, 4, 4, 0, 4, 4, false, false},
    {0, 2, 0, 2, 2, 4, 2, 2, 12, 2, 4, 0, 2, 2, true, false},
    {0, 4, 0, 4, 4, 4, 1, 1, 16, 4, 4, 0, 4, 4, false, false},
    {0, 4, 0, 2, 4, 4, 2, 1, 16, 4, 4, 0, 2, 4, true, true},
    {0, 4, 0, 4, 4, 4, 2, 1, 16, 4, 4, 0, 2, 4, false, true},
};

constexpr const char *kFamilyNames[kFamilyCount] = {"Zorin", "Kelvo", "Mavra", "Tuvik", "Ploen"};
constexpr const char *kDriverTypeNames[kDriverTypeCount] = {"Jelko", "Wendra", "Nimbo"};

constexpr uintptr_t kFormVersion1 = 1;
constexpr uintptr_t kFormVersion2 = 2;
constexpr uintptr_t kFormVersion3 = 3;

// A number word of the record: its low 32 bits.
uint32_t NumberWord(const uintptr_t *record, uint32_t index) { return static_cast<uint32_t>(record[index]); }

// A signed number word of the record: its low 32 bits read as int32_t.
int32_t SignedWord(const uintptr_t *record, uint32_t index) {
    return static_cast<int32_t>(static_cast<uint32_t>(record[index]));
}

// Sets ProcType (and DvrType 2 for a simulator id) from a CpuId; a family the
// table does not name leaves ProcType as the instance holds it.
void DecodeCpuId(ProcInstance *inst, uint32_t cpuId) {
    const uint32_t top = (cpuId >> 22) & 0x3FFu;
    const uint32_t mid = (cpuId >> 10) & 0xFFFu;
    if (top == 0x140) {
        if (mid == 40) {
            inst->ProcType = KOBU_FAMILY_PLOEN;
        } else if (mid == 84) {
            inst->ProcType = KOBU_FAMILY_KELVO;
        } else if (mid == 85) {
            inst->ProcType = KOBU_FAMILY_TUVIK;
        } else if (mid == 98 || mid == 103) {
            inst->ProcType = KOBU_FAMILY_ZORIN;
        }
    } else if (top == 0x1D6) {
        inst->ProcType = KOBU_FAMILY_MAVRA;
    }
    if ((cpuId & 0x7u) == 1) {
        inst->DvrType = KOBU_DRIVER_NIMBO;
    }
}

// The byte order of versions 1 and 2: depends on the family; the flag counts
// only for Zorin (set means big) and Mavra (set means little).
uint32_t EndianFromFlag(uint32_t ProcType, uint32_t endianFlag) {
    switch (ProcType) {
        case KOBU_FAMILY_ZORIN: return endianFlag != 0 ? KOBU_BIG_ENDIAN : KOBU_LITTLE_ENDIAN;
        case KOBU_FAMILY_MAVRA: return endianFlag != 0 ? KOBU_LITTLE_ENDIAN : KOBU_BIG_ENDIAN;
        case KOBU_FAMILY_KELVO:
        case KOBU_FAMILY_TUVIK: return KOBU_BIG_ENDIAN;
        default: return KOBU_LITTLE_ENDIAN;
    }
}

void StoreCallbacks(ProcInstance *inst, const uintptr_t *record) {
    inst->RequestCallback = reinterpret_cast<KOBU_RequestCallback>(record[KOBU_RRS_CALLBACK]);
    inst->DriverContext = reinterpret_cast<void *>(record[KOBU_RRS_CONTEXT]);
    inst->FetchCompletion = reinterpret_cast<KOBU_FetchCompletion>(record[KOBU_RRS_FETCH]);
    inst->ReleaseCompletion = reinterpret_cast<KOBU_ReleaseCompletion>(record[KOBU_RRS_RELEASE]);
}

// Replaces *name by a copy of the text when the record gives one; a failed
// copy leaves the name absent. No text leaves the old copy in place.
void ReplaceName(char **name, uintptr_t word) {
    const char *text = reinterpret_cast<const char *>(word);
    if (text == nullptr) {
        return;
    }
    Release(*name);
    *name = CopyText(text);
}

// Version 3: explicit ProcType, Endian and DvrType. Fails (false) when one of
// them lies outside its range; the instance is then left for the caller to release.
bool DecodeVersion3(ProcInstance *inst, const uintptr_t *record) {
    const int32_t procType = SignedWord(record, KOBU_RRS_CPUID);
    const int32_t endian = SignedWord(record, KOBU_RRS_ENDIAN);
    const int32_t dvrType = SignedWord(record, KOBU_RRS_DVRTYPE);
    if (endian < 0 || endian > 1 || procType < 0 || procType > 4 || dvrType < 0 || dvrType > 2) {
        return false;
    }
    inst->Endian = static_cast<uint32_t>(endian);
    inst->ProcType = static_cast<uint32_t>(procType);
    inst->DvrType = static_cast<uint32_t>(dvrType);
    ReplaceName(&inst->BoardName, record[KOBU_RRS_BOARDNAME]);
    ReplaceName(&inst->CpuName, record[KOBU_RRS_CPUNAME]);
    StoreCallbacks(inst, record);
    return true;
}

// Versions 1 and 2: family and driver type from the CpuId, byte order by rule.
void DecodeCpuIdForm(ProcInstance *inst, const uintptr_t *record) {
    DecodeCpuId(inst, NumberWord(record, KOBU_RRS_CPUID));
    StoreCallbacks(inst, record);
    inst->Endian = EndianFromFlag(inst->ProcType, NumberWord(record, KOBU_RRS_ENDIAN));
}

// The two-word legacy form: {RequestCallback, DriverContext}; Endian and the
// names keep what the instance held.
void DecodeLegacy(ProcInstance *inst, const uintptr_t *record) {
    inst->rrsVer = 0;
    inst->ProcType = KOBU_FAMILY_ZORIN;
    inst->RequestCallback = reinterpret_cast<KOBU_RequestCallback>(record[0]);
    inst->DriverContext = reinterpret_cast<void *>(record[1]);
    inst->FetchCompletion = nullptr;
    inst->ReleaseCompletion = nullptr;
}

// Decodes the record's form into the instance; false when the record is refused.
bool DecodeRecord(ProcInstance *inst, const uintptr_t *record) {
    const uintptr_t form = record[KOBU_RRS_VER];
    if (form == kFormVersion3) {
        return DecodeVersion3(inst, record);
    }
    if (form == kFormVersion2 || form == kFormVersion1) {
        if (form == kFormVersion2 && NumberWord(record, KOBU_RRS_DVRTYPE) != 0) {
            inst->DvrType = KOBU_DRIVER_WENDRA;
        }
        DecodeCpuIdForm(inst, record);
        return true;
    }
    DecodeLegacy(inst, record);
    return true;
}

// Releases the instance with everything it owns and empties its table entry.
void ReleaseInstance(ProcInstance *inst, uint32_t ProcID) {
    DiscardSendQueue(inst);
    Release(inst->BoardName);
    Release(inst->CpuName);
    Release(inst);
    StoreInstance(ProcID, nullptr);
}

}  // namespace

const char *FamilyName(uint32_t ProcType) { return ProcType < kFamilyCount ? kFamilyNames[ProcType] : "Unknown"; }

const char *DriverTypeName(uint32_t DvrType) {
    return DvrType < kDriverTypeCount ? kDriverTypeNames[DvrType] : "Unknown";
}

const char *EndianName(uint32_t Endian) {
    if (Endian == KOBU_LITTLE_ENDIAN) {
        return "Little";
    }
    return Endian == KOBU_BIG_ENDIAN ? "Big" : "Unknown";
}

// Never fails; an instance whose ProcType lies outside 0..4 is left unchanged.
void ApplyFamilyParameters(ProcInstance *inst) {
    if (inst->ProcType >= kFamilyCount) {
        return;
    }
    const FamilyParameters &p = kFamilyParameters[inst->ProcType];
    if (p.ForceBigEndian) {
        inst->Endian = KOBU_BIG_ENDIAN;
    }
    inst->PlainHeader = p.PlainHeader;
    inst->WordSize = p.WordSize;
    inst->DataEndian = p.DataFollowsEndian ? inst->Endian : p.DataEndian;
    inst->AccessSize = p.AccessSize;
    inst->FamilyParam17 = p.FamilyParam17;
    inst->FamilyParam18 = p.FamilyParam18;
    inst->AddrUnit = p.AddrUnit;
    inst->FamilyParam20 = p.FamilyParam20;
    inst->ReadReqSize = p.ReadReqSize;
    inst->AddrWidth = p.AddrWidth;
    inst->NotifyWidth = p.NotifyWidth;
    inst->HeaderPad = p.HeaderPad;
    inst->CountWidth = p.CountWidth;
    inst->SizeWidth = p.SizeWidth;
    if (inst->DvrType == KOBU_DRIVER_WENDRA) {
        inst->PlainHeader = 1;
        inst->HeaderPad = 2;
        inst->DataEndian = 0;
    }
}

}  // namespace kobu

using namespace kobu;

// Fails with 0 and error 19 (category 1) for an absent record, a ProcID outside
// 1..ProcessorCount, no memory, or a version 3 value out of range; an instance
// that existed for the ProcID is then released and its table entry emptied.
// An enabled processor that registers again is disabled first (EnabledCount
// lowered), whether the new registration succeeds or not.
extern "C" KOBU_API ProcInstance *KOBU_Register(const uintptr_t *record, uint32_t ProcID) {
    ProcInstance *inst = nullptr;
    bool decoded = false;
    if (record != nullptr && ProcID != 0 && ProcID <= ProcessorCount) {
        inst = LookupInstance(ProcID);
        if (inst == nullptr) {
            inst = static_cast<ProcInstance *>(AllocateZero(sizeof(ProcInstance)));
            if (inst != nullptr) {
                StoreInstance(ProcID, inst);
            }
        } else {
            DropEnabled(inst);
        }
        if (inst != nullptr) {
            inst->rrsVer = NumberWord(record, KOBU_RRS_VER);
            inst->DvrType = KOBU_DRIVER_JELKO;
            inst->RegistrationDone = 0;
            inst->LinkReady = 0;
            decoded = DecodeRecord(inst, record);
        }
    }
    if (!decoded) {
        ReportError(kCategoryGeneral, RegistrationFailed);
        if (inst != nullptr) {
            ReleaseInstance(inst, ProcID);
        }
        return nullptr;
    }
    ApplyFamilyParameters(inst);
    DiscardSendQueue(inst);
    inst->SendQueue = FifoCreate();
    inst->Enabled = 0;
    inst->RunState = 0;
    Trace(KOBU_TRACE_REGISTER, TracePointer(inst));
    inst->RegistrationDone = 1;
    RegisteredFlags[ProcID] = 1;
    return inst;
}

// Returns 0 and changes nothing when the ProcID has no instance; otherwise
// disables the processor (giving the data place back with the last one),
// releases the instance and returns its former address.
extern "C" KOBU_API uintptr_t KOBU_Unregister(uint32_t ProcID) {
    if (ProcID == 0 || ProcID > ProcessorCount) {
        return 0;
    }
    ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr) {
        return 0;
    }
    const uintptr_t released = reinterpret_cast<uintptr_t>(inst);
    DropEnabled(inst);
    RegisteredFlags[ProcID] = 0;
    inst->RegistrationDone = 0;
    ReleaseInstance(inst, ProcID);
    return released;
}
