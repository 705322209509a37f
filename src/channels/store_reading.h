// Memory mode: a channel's messages read from the host buffer store in
// place, without pulling them into the channel's ring.
#ifndef KOBU_CHANNELS_STORE_READING_H
#define KOBU_CHANNELS_STORE_READING_H

#include <cstdint>

#include "channels/channel_registry.h"
#include "control/config.h"

namespace kobu {

struct ChannelMessage;

// Memory mode reads straight from the store: the channel's ring holds no raw
// bytes (those left from file mode are parsed first, the long way).
inline bool ReadsStoreInPlace(const InputChannel *channel) {
    return MemoryMode() && RingCount(channel->ring) == channel->ringHeld;
}

// The fetch of one message, queued as a reference into the store: 0, -1 for
// a malformed count or an allocation failure, else what an empty fetch means.
int32_t FetchFromStore(InputChannel *channel);
// Read-only: whether the channel's messages stored from its position on hold
// at least need payload bytes.
bool StoreHoldsFor(const InputChannel *channel, uint64_t need);
// Copies n payload bytes of the channel's next stored messages (known to be
// there) into destination, whole messages once each; see the definition.
bool CopyFromStore(InputChannel *channel, uint8_t *destination, uint32_t n, ChannelMessage *spare);
// The channel's next message copied whole straight from the store when it
// has exactly wanted bytes; see the definition.
bool ReadLoneFromStore(InputChannel *channel, uint32_t wanted, uint8_t *buffer);

}  // namespace kobu

#endif
