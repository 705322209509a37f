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

extern uint32_t ProcessorCount;                   // ProcIDs handed out so far; only grows
extern ProcInstance *ProcessorTable[kTableSize];  // entry 0 mirrors entry 1
extern uint32_t RegisteredFlags[kTableSize];      // 1 while registered

uint32_t ProcIdOf(const HpidRecord *hpid);                  // 0 for null
ProcInstance *LookupInstance(uint32_t ProcID);              // entry 0 above ProcessorCount
void StoreInstance(uint32_t ProcID, ProcInstance *instance);
bool IsLiveProcessor(uint32_t ProcID);
bool AnyInstanceLeft();                                     // an entry 0..ProcessorCount holds one

}  // namespace kobu

#endif
