// Target access through the per-family adapters: FamilyOpsTable of five
// FamilyOps of seven operations, and the dispatching operations RecoverTarget,
// WriteTargetWord, ReadTargetWord (three attempts) and BroadcastFlow.
#ifndef KOBU_PROCESSORS_FAMILY_OPS_H
#define KOBU_PROCESSORS_FAMILY_OPS_H

#include <cstdint>

#include "kobu.h"

namespace kobu {

struct SendEntry;

static_assert(sizeof(DriverRequest) == 88, "DriverRequest is 88 bytes");

struct FamilyOps {
    void (*Recover)(uint32_t ProcID, uint32_t selector);
    int32_t (*WriteWord)(uint32_t address, uint32_t subOffset, uint32_t value, uint32_t ProcID);
    int32_t (*ReadWord)(uint32_t address, uint32_t subOffset, uint32_t *value, uint32_t ProcID);
    int32_t (*SetFlow)(uint32_t ProcID, uint32_t newflow);
    int32_t (*SendTransfer)(SendEntry *entry, uint32_t ProcID, uint8_t *more);
    int32_t (*RestartLink)(uint32_t ProcID);
    int32_t (*DriverCommand)(uint32_t ProcID, int32_t command, const void *input, uint32_t inputLength,
                             void *output, uint32_t outputLength);
};

extern const FamilyOps FamilyOpsTable[5];

// Recover selectors: 0 after any request, 1 after RestartLink, 2 after DriverCommand.
void RecoverTarget(uint32_t ProcID, uint32_t selector);
int32_t WriteTargetWord(uint32_t base, uint32_t byteOffset, uint32_t value, uint32_t ProcID);
int32_t ReadTargetWord(uint32_t base, uint32_t byteOffset, uint32_t *value, uint32_t ProcID);
int32_t BroadcastFlow(uint32_t newflow);

}  // namespace kobu

#endif
