// Reading: pulling bytes from the data place into an InputChannel's ring,
// parsing them into the channel's messages, and the navigation helpers used by
// the exported reading calls and the channel query.
#ifndef KOBU_CHANNELS_READING_H
#define KOBU_CHANNELS_READING_H

#include <cstdint>

#include "channels/channel_registry.h"
#include "processors/processor_table.h"

namespace kobu {

// ProcID of the messages of a processor reset since they were stored.
constexpr uint32_t kRetaggedProcId = 65535;

// The rules every way of reading shares. Inline: asked for every message a
// channel passes.
// A message of a processor that is live, or one retagged after its
// processor's reset (unless a processor 65535 is registered itself).
inline bool MessageProcessorAccepted(uint32_t pid) {
    return IsLiveProcessor(pid) || (pid == kRetaggedProcId && RegisteredFlags[kRetaggedProcId] == 0);
}
// A message of processor pid on chanAddr is the channel's: on its address
// from its processor, or any message on an "ALL" channel.
inline bool MessageIsForChannel(const InputChannel *channel, uint32_t chanAddr, uint32_t pid) {
    return channel->address == kAllChannelsAddress || (chanAddr == channel->address && pid == channel->ProcID);
}
// What an empty fetch means: -5 when nothing more will come (program
// completed, or a record file played back), else -6.
int32_t NothingQueuedCode(const InputChannel *channel);

int32_t PullFromStore(InputChannel *channel, uint32_t n);
int32_t FetchMessages(InputChannel *channel);
int32_t AdvanceMessage(InputChannel *channel);
void SkipToEnd(InputChannel *channel);
int32_t ChannelQueueInfo(InputChannel *channel, uint32_t *queued, uint32_t *bytes);

}  // namespace kobu

#endif
