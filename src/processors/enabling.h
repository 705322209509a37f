// Enabling, disabling and target events: EnabledCount, preparing and giving
// back the data place (host buffer store or record file), and the processor
// reset of a target restart.
#ifndef KOBU_PROCESSORS_ENABLING_H
#define KOBU_PROCESSORS_ENABLING_H

#include <cstdint>

#include "kobu.h"

namespace kobu {

extern uint32_t EnabledCount;  // number of processors whose Enabled is 1

// Clears inst->Enabled when set, lowers EnabledCount and gives the data place
// back when the count reaches 0. Nothing happens for a disabled instance.
void DropEnabled(ProcInstance *inst);
// Destroys the host buffer store when one exists and closes the record file
// when it is open.
void GiveBackDataPlace();
// The reset of target events 3 and 4 for processor ProcID (nothing when not live).
void ResetProcessor(uint32_t ProcID);

}  // namespace kobu

#endif
