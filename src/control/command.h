// Command interface: driver command pass-through, mailbox polling switch and
// the channel information query of KOBU_Command.
#ifndef KOBU_CONTROL_COMMAND_H
#define KOBU_CONTROL_COMMAND_H

#include <cstdint>

namespace kobu {

int32_t RunDriverCommand(uint32_t ProcID, int32_t code, const void *input, uint32_t inputLength, void *output,
                         uint32_t outputLength);
int32_t ChannelInfo(uint32_t ProcID, const void *input, void *output);

}  // namespace kobu

#endif
