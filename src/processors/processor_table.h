// The process-wide processor table: ProcID hand-out, the HpidRecord handles,
// ProcessorTable with its entry-0 rule, RegisteredFlags and the rules that
// resolve a ProcID or an hpid (KOBU_Init and KOBU_Quit live here).
#ifndef KOBU_PROCESSORS_PROCESSOR_TABLE_H
#define KOBU_PROCESSORS_PROCESSOR_TABLE_H

#include <cstdint>

#include "kobu.h"

namespace kobu {

constexpr uint32_t kMaxProcessors = 65535;
constexpr uint32_t kTableSize = 65536;
static_assert(kMaxProcessors < kTableSize, "every ProcID indexes the table");

extern uint32_t ProcessorCount;                   // ProcIDs handed out so far; only grows
extern ProcInstance *ProcessorTable[kTableSize];  // entry 0 mirrors entry 1
extern uint32_t RegisteredFlags[kTableSize];      // 1 while registered

uint32_t ProcIdOf(const HpidRecord *hpid);                  // 0 for null
void StoreInstance(uint32_t ProcID, ProcInstance *instance);
bool AnyInstanceLeft();                                     // an entry 0..ProcessorCount holds one

// The two lookups below run several times per message, so they are defined
// here, where every caller can have them inline.

// Entry ProcID, or entry 0 (processor 1's instance) above ProcessorCount.
// ProcessorCount never exceeds kMaxProcessors, so the chosen index is below
// kTableSize already; the mask keeps it visibly in range without a test.
inline ProcInstance *LookupInstance(uint32_t ProcID) {
    return ProcID <= ProcessorCount ? ProcessorTable[ProcID & (kTableSize - 1)] : ProcessorTable[0];
}

// The instance of a handed-out, registered ProcID whose entry holds one
// (what LookupInstance gives for it), else null. ProcIDs above
// ProcessorCount (so above 65535 too) index neither table.
inline ProcInstance *LiveInstance(uint32_t ProcID) {
    if (ProcID == 0 || ProcID > ProcessorCount || ProcID >= kTableSize || RegisteredFlags[ProcID] == 0) return nullptr;
    return ProcessorTable[ProcID];
}

// True for a ProcID inside the table whose registration flag is set.
inline bool IsRegisteredProcessor(uint32_t ProcID) { return ProcID < kTableSize && RegisteredFlags[ProcID] != 0; }

// True for a handed-out, registered ProcID whose entry holds an instance.
inline bool IsLiveProcessor(uint32_t ProcID) { return LiveInstance(ProcID) != nullptr; }

}  // namespace kobu

#endif
