// Reading: pulling bytes from the data place into an InputChannel's ring,
// parsing them into the channel's messages, and the navigation helpers used by
// the exported reading calls and the channel query.
#ifndef KOBU_CHANNELS_READING_H
#define KOBU_CHANNELS_READING_H

#include <cstdint>

#include "channels/channel_registry.h"

namespace kobu {

// ProcID of the messages of a processor reset since they were stored.
constexpr uint32_t kRetaggedProcId = 65535;

// The rules every way of reading shares: which messages are a channel's, and
// what an empty fetch means (-5 nothing more will come, -6 not yet).
bool MessageProcessorAccepted(uint32_t pid);
bool MessageIsForChannel(const InputChannel *channel, uint32_t chanAddr, uint32_t pid);
int32_t NothingQueuedCode(const InputChannel *channel);

int32_t PullFromStore(InputChannel *channel, uint32_t n);
int32_t FetchMessages(InputChannel *channel);
int32_t AdvanceMessage(InputChannel *channel);
void SkipToEnd(InputChannel *channel);
int32_t ChannelQueueInfo(InputChannel *channel, uint32_t *queued, uint32_t *bytes);

}  // namespace kobu

#endif
