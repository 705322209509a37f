// The command interface. Codes below 6 pass through to the emulator driver
// (codes 1 and 2 are followed by a check of the data link), code 6 switches
// the processor to mailbox polling without the driver, code 32 answers the
// 28-byte channel information record. KOBU_Command reports and traces nothing.
#include "control/command.h"

#include <cstring>

#include "channels/channel_registry.h"
#include "channels/reading.h"
#include "foundation/list.h"
#include "foundation/ring_buffer.h"
#include "kobu.h"
#include "processors/family_ops.h"
#include "processors/processor_table.h"
#include "processors/registration.h"
#include "protocol/delivery.h"

namespace kobu {

namespace {

constexpr int32_t kCommandLinkStatus = 0;
constexpr int32_t kCommandLinkUp = 1;
constexpr int32_t kCommandLinkReset = 2;
constexpr int32_t kCommandPollingOff = 5;
constexpr int32_t kCommandPollingOn = 6;
constexpr int32_t kCommandChannelInfo = 32;
constexpr uint32_t kPollingInputBytes = 12;
constexpr uint32_t kChannelQueryInputBytes = 8;
constexpr uint32_t kChannelInfoWords = 7;
constexpr uint32_t kChannelInfoBytes = kChannelInfoWords * 4;
constexpr uint32_t kNoChannelKind = 2;
constexpr uint32_t kLinkStatusWords = 5;  // the 20-byte block of command 0

uint32_t InputWord(const void *input, uint32_t i) {
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t *>(input) + i * 4, sizeof word);
    return word;
}

// Asks the driver for the link status (command 0 into a zero-filled block, so
// that a driver which writes nothing means no link). With an active link
// (status 1..4) marks the link ready and restarts it: the restart's result.
// Otherwise `result` is returned unchanged and LinkReady is left alone.
int32_t CheckDataLink(uint32_t ProcID, const FamilyOps &ops, int32_t result) {
    uint32_t status[kLinkStatusWords] = {};
    ops.DriverCommand(ProcID, kCommandLinkStatus, nullptr, 0, status, sizeof status);
    RecoverTarget(ProcID, 2);
    if (status[0] < 1 || status[0] > 4) {
        return result;
    }
    ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr) {
        return result;
    }
    inst->LinkReady = 1;
    result = ops.RestartLink(ProcID);
    RecoverTarget(ProcID, 1);
    return result;
}

void FillInputChannelInfo(InputChannel *channel, uint32_t *record) {
    record[1] = channel->msgsRead;
    uint32_t queued = 0;
    uint32_t bytes = 0;
    if (ChannelQueueInfo(channel, &queued, &bytes) != 0) {
        return;
    }
    record[3] = bytes;
    record[4] = queued;
    if (channel->current != nullptr) {
        record[5] = channel->current->length;
    }
    record[6] = channel->msgNumber;
}

void FillOutputChannelInfo(const OutputChannel *channel, uint32_t *record) {
    record[1] = channel->sendCount;
    record[3] = FifoCount(&channel->requests);
    record[4] = channel->ring != nullptr ? RingCount(channel->ring) : 0;
    record[5] = channel->requestedBytes;
}

}  // namespace

// -1 without a registered instance, for a family outside 0..4, for command 6
// on a family whose word accesses cannot carry a 32-bit mailbox word (nothing
// changes then), or when the driver fails the command or throws in the first
// call; else the driver's result (after codes 1 and 2, that of the restart
// when the link is active). Code 5 clears PollMode even when it then fails.
int32_t RunDriverCommand(uint32_t ProcID, int32_t code, const void *input, uint32_t inputLength, void *output,
                         uint32_t outputLength) {
    ProcInstance *inst = LookupInstance(ProcID);
    if (inst == nullptr || !IsRegisteredProcessor(ProcID)) {
        return -1;
    }
    if (code == kCommandPollingOn) {
        if (input == nullptr || inputLength < kPollingInputBytes || !CarriesMailboxWords(inst)) {
            return -1;
        }
        inst->PollMode = 1;
        inst->MsgPtrAddr = InputWord(input, 0);
        inst->FlagAddr = InputWord(input, 1);
        inst->ChanWordAddr = InputWord(input, 2);
        return 0;
    }
    if (code == kCommandPollingOff) {
        inst->PollMode = 0;
    }
    if (inst->ProcType >= kFamilyCount) {
        return -1;
    }
    const FamilyOps &ops = FamilyOpsTable[inst->ProcType];
    int32_t result;
    try {
        result = ops.DriverCommand(ProcID, code, input, inputLength, output, outputLength);
    } catch (...) {
        result = -1;
    }
    RecoverTarget(ProcID, 2);
    if (code == kCommandLinkUp || code == kCommandLinkReset) {
        result = CheckDataLink(ProcID, ops, result);
    }
    return result;
}

// Always 0: writes exactly the 28 bytes of the record at output. A missing
// channel is told by word 0 = 2 with every other word 0; an InputChannel
// whose queue query fails keeps words 3 to 6 at 0.
int32_t ChannelInfo(uint32_t ProcID, const void *input, void *output) {
    uint32_t record[kChannelInfoWords] = {};
    uint32_t address = InputWord(input, 0);
    uint32_t q = InputWord(input, 1);
    if (q == 0) {
        q = ProcID;
    }
    void *channel = FindChannel(address, q);
    if (channel == nullptr) {
        record[0] = kNoChannelKind;
    } else {
        uint32_t type = *static_cast<const uint32_t *>(channel);
        record[0] = type;
        if (type == kOutputChannelType) {
            OutputChannel *out = static_cast<OutputChannel *>(channel);
            record[2] = out->ProcID;
            FillOutputChannelInfo(out, record);
        } else {
            InputChannel *in = static_cast<InputChannel *>(channel);
            record[2] = in->ProcID;
            FillInputChannelInfo(in, record);
        }
    }
    std::memcpy(output, record, kChannelInfoBytes);
    return 0;
}

}  // namespace kobu

using namespace kobu;

// -1, with nothing reported or traced, for a null outputLength address, a
// processor that is not live, an argument rule broken or a code without a
// meaning; else the result of the command.
extern "C" KOBU_API int32_t KOBU_Command(HpidRecord *hpid, int32_t code, const void *input, uint32_t inputLength,
                                         void *output, const uint32_t *outputLength) {
    if (outputLength == nullptr) {
        return -1;
    }
    uint32_t p = ProcIdOf(hpid);
    if (!IsLiveProcessor(p)) {
        return -1;
    }
    if (code < kCommandPollingOn) {
        if (LookupInstance(p)->DvrType >= kDriverTypeCount) {
            return -1;
        }
        return RunDriverCommand(p, code, input, inputLength, output, *outputLength);
    }
    if (code == kCommandPollingOn) {
        if (input == nullptr || inputLength != kPollingInputBytes || output != nullptr || *outputLength != 0) {
            return -1;
        }
        return RunDriverCommand(p, kCommandPollingOn, input, kPollingInputBytes, nullptr, 0);
    }
    if (code == kCommandChannelInfo) {
        if (input == nullptr || inputLength < kChannelQueryInputBytes || output == nullptr ||
            *outputLength < kChannelInfoBytes) {
            return -1;
        }
        return ChannelInfo(p, input, output);
    }
    return -1;
}
