// The channel registry: InputChannel, OutputChannel and ChannelMessage
// records, the two process-wide registries, their creation, lookup, resets
// and destruction. A channel handle is the address of its record; the first
// field (`type`) tells the two kinds apart.
#ifndef KOBU_CHANNELS_CHANNEL_REGISTRY_H
#define KOBU_CHANNELS_CHANNEL_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/fifo.h"
#include "foundation/list.h"
#include "foundation/ring_buffer.h"

namespace kobu {

constexpr uint32_t kInputChannelType = 0;
constexpr uint32_t kOutputChannelType = 1;
constexpr uint32_t kAllChannelsAddress = 0xFFFFFFFFu;
constexpr int32_t kNoFileHandle = -2;

// Result codes of the channel calls.
constexpr int32_t kChanOk = 0;
constexpr int32_t kChanBad = -1;
constexpr int32_t kChanNoProcessor = -3;
constexpr int32_t kChanWrongKind = -4;
constexpr int32_t kChanNoMore = -5;
constexpr int32_t kChanNotYet = -6;
constexpr int32_t kChanClosed = -9;
constexpr int32_t kChanNotSupported = -10;

// Where a queued message's payload is. Memory mode queues references into the
// store (no copy, no heap block); when the store gives a chunk back while a
// channel still holds such messages, their payloads move into the channel's
// ring, behind one another in queue order. File mode copies each payload into
// the record's own heap block.
enum MessagePlace : uint32_t {
    kPayloadInBlock = 0,  // data: the heap block right after the record (or none)
    kPayloadInStore = 1,  // data: the payload inside a store chunk
    kPayloadInRing = 2,   // the payload is in the channel's ring, after those of older messages
};

struct ChannelMessage {
    uint32_t length;      // payload bytes, header excluded
    uint32_t address;     // ChanAddr of the message
    uint8_t *data;        // the payload (kPayloadInBlock, kPayloadInStore); null when length is 0 or in the ring
    uint32_t readOffset;  // payload bytes already read
    uint32_t place;       // a MessagePlace
};

struct InputChannel {
    uint32_t type;            // 0
    uint32_t address;         // channel address; 0xFFFFFFFF for "ALL"
    uint32_t ProcID;          // processor the channel was opened on
    char *name;               // private copy of the name
    uint8_t *storePos;        // memory mode: read position in the store; null = not placed
    int32_t headerState;      // file mode: 0 version word not read, 4 read, <0 failure code
    int32_t fileHandle;       // file mode: own read-only handle; -2 = none
    List *messages;           // fetched ChannelMessages not yet taken, oldest first
    ChannelMessage *current;  // the message being read, or null
    uint32_t msgNumber;       // messages taken since the last reset
    RingBuffer *ring;         // raw bytes pulled and not yet parsed
    uint32_t msgsRead;        // messages read to their last byte since the last reset
    uint64_t queuedBytes;     // payload bytes of the messages in messages (kept at every push and pop)
    uint32_t ringHeld;        // memory mode: payload bytes of kPayloadInRing messages at the ring's front
    const uint8_t *chainFrom;  // memory mode: the last own message taken from the store (its chain leads on)
    uint32_t chainGeneration;  // the release generation of its chunk then
};

struct OutputChannel {
    uint32_t type;            // 1
    uint32_t address;         // channel address
    uint32_t ProcID;          // processor
    char *name;               // private copy; "Unknown" when made by a read request
    uint32_t closed;          // 1 after KOBU_CloseChannel
    Fifo requests;            // PendingReadRequests, arrival order
    RingBuffer *ring;         // bytes written by the host, not yet sent
    uint32_t requestedBytes;  // sum of bsize over requests
    uint32_t sendCount;       // transfers handed to SendData since the last reset
    uint32_t promisedBytes;   // room the ring offers writes: the largest size reserved for it so far
};

extern List *InputRegistry;   // newest first; null until first use
extern List *OutputRegistry;  // oldest first; null until first use

InputChannel *CreateInputChannel(uint32_t address, const char *name, uint32_t ProcID);
void SelectChannelStore(InputChannel *channel);
OutputChannel *CreateOutputChannel(uint32_t address, const char *name, uint32_t ProcID);
void DestroyInputChannel(InputChannel *channel);
OutputChannel *FindOutputChannel(uint32_t address, uint32_t ProcID);
void *FindChannel(uint32_t address, uint32_t ProcID);
void ResetInputChannel(InputChannel *channel);
void ResetInputChannels(uint32_t ProcID);
// The record file was emptied for a new recording: every InputChannel with a
// reading handle drops the bytes it pulled from the old content and not yet
// parsed, and its next pull reads the file from its start through a new handle
// (version word, then the first new message). Its queued messages, current
// message and counters stay. Never fails (a failed close is reported).
void RestartChannelsOnEmptiedFile();
// Append mode cut the record file back to `cut` bytes (an unfinished last
// message): every InputChannel whose reading handle is past the cut drops the
// bytes it pulled and not yet parsed and reads again from where they began
// (never beyond the cut), so that it meets the messages appended there. Its
// queued messages, current message and counters stay. A failed seek is
// reported and the channel then reads the file again from its start.
void PlaceChannelsBeforeCut(int64_t cut);
void ResetOutputChannel(OutputChannel *channel);
// Counts ResetOutputChannel calls: a loop serving requests that calls a driver
// reads it before and after, because the driver may have called back into the
// server meanwhile and freed the requests it holds.
extern uint32_t gOutputResets;
void ResetOutputChannels(uint32_t ProcID);
int32_t PendingBytes(const void *channel);
// The room an OutputChannel's ring offers to writes: its capacity, or more
// once a read request or a write has reserved more. The storage grows only as
// bytes arrive, so a target asking for a large buffer costs the host no memory
// until the host writes that much. The offered room grows to at least the
// size reserved and never shrinks, as a ring's capacity does; reserving
// allocates nothing. Inline: asked on every write.
inline void ReserveRoom(OutputChannel *channel, uint32_t size) {
    if (channel->promisedBytes < size) channel->promisedBytes = size;
}
inline uint32_t OfferedRoom(const OutputChannel *channel) {
    uint32_t capacity = RingCapacity(channel->ring);
    return capacity > channel->promisedBytes ? capacity : channel->promisedBytes;
}
// PendingBytes of an OutputChannel: buffered bytes less the bytes requested,
// in 32-bit arithmetic (negative while the target waits for more). Inline:
// reported after every write.
inline int32_t OutputPendingBytes(const OutputChannel *channel) {
    return static_cast<int32_t>(RingCount(channel->ring) - channel->requestedBytes);
}
void FreeChannelMessage(ChannelMessage *message);  // the message and its data; null ignored
// A record for a message without a payload block of its own (kPayloadInStore),
// from the records kept for reuse; null when memory is short. Inline: one per
// queued message.
extern ChannelMessage *gSpareMessages;  // kept records, chained through data
extern uint32_t gSpareMessageCount;
constexpr uint32_t kSpareMessageLimit = 4096;
ChannelMessage *NewMessageRecordAllocating();
inline ChannelMessage *NewMessageRecord() {
    ChannelMessage *record = gSpareMessages;
    if (record == nullptr) return NewMessageRecordAllocating();
    gSpareMessages = reinterpret_cast<ChannelMessage *>(record->data);
    gSpareMessageCount--;
    return record;
}
// Frees a message the channel holds (current or queued): a payload in the ring
// is taken off the ring's front with it. Null is ignored.
void ReleaseChannelMessage(InputChannel *channel, ChannelMessage *message);
void ReleaseSpareMessages();  // the last teardown gives the kept records back
// The store gives back the chunk [start, end]: the payloads every channel
// still holds in it move into the channels' rings. False (some moved, the rest
// still in the chunk) when a ring cannot grow; the chunk must then stay.
bool MovePayloadsOutOfChunk(const uint8_t *start, const uint8_t *end);
// The store goes: every payload a channel holds in it or in its ring moves into
// a heap block of its own (file mode reads raw bytes into the ring again). A
// message whose block cannot be had is dropped.
void MovePayloadsOutOfStore();
// The same for one channel; called before the ring takes raw bytes again.
void MoveHeldPayloadsToBlocks(InputChannel *channel);
// The leading fields shared by both kinds, read from a non-null handle of
// either kind (as bytes, since the handle's kind is not known yet). Inline:
// every channel call asks them first.
inline uint32_t ChannelHeaderWord(const void *channel, size_t offset) {
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t *>(channel) + offset, sizeof word);
    return word;
}
inline uint32_t ChannelTypeOf(const void *channel) { return ChannelHeaderWord(channel, offsetof(InputChannel, type)); }
inline uint32_t ChannelAddressOf(const void *channel) {
    return ChannelHeaderWord(channel, offsetof(InputChannel, address));
}
inline uint32_t ChannelProcIdOf(const void *channel) {
    return ChannelHeaderWord(channel, offsetof(InputChannel, ProcID));
}
// Drops both registry headers (KOBU_Quit after the last instance is gone).
void DropRegistries();

}  // namespace kobu

#endif
