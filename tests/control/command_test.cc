// The command interface: the argument rules of every code, driver command
// pass-through with the link check, the mailbox polling switch and the
// channel information record. Driven with the simulated driver.
#include "control/command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kobu.h"
#include "sim_driver.h"
#include "support/handles.h"

namespace {

// The code the link check sends by itself after codes 1 and 2. TheLinkCheckFollowsLinkCommands
// expects it as the second driver command, with no input and a 20 byte output.
constexpr int32_t kLinkStatusCommand = 0;

// A gtest ASSERT needs a function returning void, so a null handle is only recorded as a failure
// here and is still handed to the caller.
HpidRecord *NewHandle() {
    HpidRecord *hpid = test_support::NewLastingHandle();
    EXPECT_NE(hpid, nullptr);
    return hpid;
}

// The defaults give a family that accepts mailbox polling (code 6), so a test that keeps them can
// blame a refused code 6 on its arguments alone.
SimDriver *NewProcessor(uint32_t family = KOBU_FAMILY_ZORIN, uint32_t dvrType = KOBU_DRIVER_JELKO) {
    SimDriver *sim = SimCreate(NewHandle(), SimConfigFor(family, KOBU_LITTLE_ENDIAN, dvrType));
    EXPECT_NE(SimRegister(sim), nullptr);
    return sim;
}

// KOBU_Command wants a pointer to the output length. The by-value parameter supplies one, so
// callers can pass a plain number. A null length pointer cannot be expressed this way, which is
// why the refusal test calls KOBU_Command directly.
int32_t Command(SimDriver *sim, int32_t code, const void *input, uint32_t inputLength, void *output,
                uint32_t outputLength) {
    return KOBU_Command(sim->hpid, code, input, inputLength, output, &outputLength);
}

// Code 32 takes exactly two words in (8 bytes) and seven words out (28 bytes). The record starts
// as 0xAAAAAAAA in each word, so a word the command leaves unwritten fails a comparison of the
// whole record instead of passing as zero.
std::vector<uint32_t> QueryChannel(SimDriver *sim, uint32_t address, uint32_t ProcID) {
    uint32_t input[2] = {address, ProcID};
    std::vector<uint32_t> record(7, 0xAAAAAAAAu);
    EXPECT_EQ(Command(sim, 32, input, sizeof input, record.data(), 28), 0);
    return record;
}

// Rows for codes 6 and 32 break one argument rule at a time. Code 6 needs a 12 byte input, a null
// output and a zero output length; code 32 needs an 8 byte input and a 28 byte output. Codes 7,
// 31, 33 and 0x7FFFFFFF are refused whatever comes with them.
TEST(Command, RefusesBrokenArgumentsAndUnknownCodes) {
    SimDriver *sim = NewProcessor();
    HpidRecord *unregistered = NewHandle();
    uint32_t words[3] = {0x40, 0x44, 0x48};
    uint8_t output[32];
    // The pattern lets the loop after the calls prove that no refused call wrote to the output,
    // even in part.
    std::memset(output, 0xAA, sizeof output);
    uint32_t zero = 0;
    uint32_t n28 = 28;
    struct Case {
        HpidRecord *hpid;
        int32_t code;
        const void *input;
        uint32_t inputLength;
        void *output;
        const uint32_t *outputLength;
    } cases[] = {
        {sim->hpid, 0, nullptr, 0, output, nullptr},
        {sim->hpid, 6, words, 12, nullptr, nullptr},
        {sim->hpid, 32, words, 8, output, nullptr},
        {unregistered, 0, nullptr, 0, nullptr, &zero},
        {nullptr, 6, words, 12, nullptr, &zero},
        {sim->hpid, 6, nullptr, 12, nullptr, &zero},
        {sim->hpid, 6, words, 11, nullptr, &zero},
        {sim->hpid, 6, words, 12, output, &zero},
        {sim->hpid, 6, words, 12, nullptr, &n28},
        {sim->hpid, 32, nullptr, 8, output, &n28},
        {sim->hpid, 32, words, 7, output, &n28},
        {sim->hpid, 32, words, 8, nullptr, &n28},
        {sim->hpid, 7, words, 12, output, &n28},
        {sim->hpid, 31, words, 12, output, &n28},
        {sim->hpid, 33, words, 12, output, &n28},
        {sim->hpid, 0x7FFFFFFF, words, 12, output, &n28},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KOBU_Command(c.hpid, c.code, c.input, c.inputLength, c.output, c.outputLength), -1)
            << "code " << c.code << " inputLength " << c.inputLength;
    }
    // One byte short of the seven word record. A buffer that is too small is refused outright, not
    // filled as far as it goes.
    uint32_t n27 = 27;
    EXPECT_EQ(KOBU_Command(sim->hpid, 32, words, 8, output, &n27), -1);
    for (uint8_t b : output) {
        EXPECT_EQ(b, 0xAA);
    }
    // A refusal happens before the driver is asked, and a refused code 6 must not leave polling
    // switched on.
    EXPECT_TRUE(sim->requests.empty());
    EXPECT_EQ(sim->instance->PollMode, 0u);
}

TEST(Command, DriverCommandsPassThroughWithTheirArguments) {
    SimDriver *sim = NewProcessor(KOBU_FAMILY_MAVRA, KOBU_DRIVER_WENDRA);
    const uint8_t input[5] = {1, 2, 3, 4, 5};
    uint8_t output[8] = {};
    SimSetCommandAnswer(sim, 3, {0xA1, 0xA2, 0xA3});
    // Queued before the command, so that an empty completion list afterwards shows the command
    // drained it.
    SimQueueCompletion(sim, 0x33);

    EXPECT_EQ(Command(sim, 3, input, sizeof input, output, sizeof output), 0);
    const SimRequest *request = SimLastRequest(sim, KOBU_REQ_COMMAND);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->args.command, 3u);
    EXPECT_EQ(request->args.inputLength, sizeof input);
    // The driver is given the caller's own buffer, not a copy, so the address itself is compared.
    EXPECT_EQ(request->args.output, reinterpret_cast<uintptr_t>(output));
    EXPECT_EQ(request->args.outputLength, sizeof output);
    EXPECT_EQ(request->input, std::vector<uint8_t>(input, input + sizeof input));
    EXPECT_EQ(output[0], 0xA1);
    EXPECT_EQ(output[2], 0xA3);
    EXPECT_TRUE(sim->completions.empty());  // drained after the command

    // Negative codes are driver commands too.
    EXPECT_EQ(Command(sim, -1, nullptr, 0, nullptr, 0), 0);
    // The request keeps the code as an unsigned argument word; the cast brings back the signed
    // value.
    EXPECT_EQ(static_cast<int32_t>(SimLastRequest(sim, KOBU_REQ_COMMAND)->args.command), -1);

    SimFailNext(sim, KOBU_REQ_COMMAND, 1);
    EXPECT_EQ(Command(sim, 4, nullptr, 0, nullptr, 0), -1);
    // Codes 3, -1 and 4 make three requests. The failed one is counted and is not tried again.
    EXPECT_EQ(SimCount(sim, KOBU_REQ_COMMAND), 3u);
}

TEST(Command, AnExceptionInTheDriverCommandBecomesAFailure) {
    SimDriver *sim = NewProcessor();
    SimQueueCompletion(sim, 0x44);
    SimThrowOnNextCommand(sim);
    EXPECT_EQ(Command(sim, 0, nullptr, 0, nullptr, 0), -1);
    EXPECT_TRUE(sim->completions.empty());  // the recovery still ran

    // After a link command the link check still runs.
    SimSetLinkStatus(sim, 3);
    SimThrowOnNextCommand(sim);
    // The command itself throws, yet the result is 0: status 3 means an active link, so the result
    // of the restart replaces that of the command.
    EXPECT_EQ(Command(sim, 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(sim->instance->LinkReady, 1u);
}

// Code 6 is settled without the driver, so both outcomes leave the request list empty. A refused
// family keeps all four polling fields at zero.
TEST(Command, MailboxPollingNeedsAFamilyWithWholeWordAccesses) {
    const uint32_t words[3] = {0x40, 0x44, 0x48};
    struct Case {
        uint32_t family;
        int32_t result;
    } cases[] = {{KOBU_FAMILY_ZORIN, 0}, {KOBU_FAMILY_MAVRA, 0}, {KOBU_FAMILY_KELVO, -1},
                 {KOBU_FAMILY_TUVIK, -1}, {KOBU_FAMILY_PLOEN, -1}};
    for (const Case &c : cases) {
        SimDriver *sim = NewProcessor(c.family);
        EXPECT_EQ(Command(sim, 6, words, sizeof words, nullptr, 0), c.result) << "family " << c.family;
        bool on = c.result == 0;
        EXPECT_EQ(sim->instance->PollMode, on ? 1u : 0u);
        // The three input words are stored in order: 0x40 as MsgPtrAddr, 0x44 as FlagAddr and 0x48
        // as ChanWordAddr.
        EXPECT_EQ(sim->instance->MsgPtrAddr, on ? 0x40u : 0u);
        EXPECT_EQ(sim->instance->FlagAddr, on ? 0x44u : 0u);
        EXPECT_EQ(sim->instance->ChanWordAddr, on ? 0x48u : 0u);
        EXPECT_TRUE(sim->requests.empty());
    }
}

TEST(Command, CodeFiveEndsPollingEvenWhenTheDriverFails) {
    SimDriver *sim = NewProcessor();
    const uint32_t words[3] = {0x40, 0x44, 0x48};
    // Polling has to be on first, otherwise the later check for PollMode 0 would hold without code
    // 5 doing anything.
    ASSERT_EQ(Command(sim, 6, words, sizeof words, nullptr, 0), 0);
    SimFailNext(sim, KOBU_REQ_COMMAND, 1);
    // Code 5 has two effects, ending polling here and going on to the driver. The driver's failure
    // decides the result but does not bring polling back.
    EXPECT_EQ(Command(sim, 5, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(sim->instance->PollMode, 0u);
    EXPECT_EQ(SimLastRequest(sim, KOBU_REQ_COMMAND)->args.command, 5u);
}

// Statuses 1, 3 and 4 count as an active link, 0 and 5 do not. With a link the result is that of
// the restart, so a failed command can still give 0 (second row). Without one it is that of the
// command, so status 5 after a failed command gives -1.
TEST(Command, TheLinkCheckFollowsLinkCommands) {
    struct Case {
        int32_t code;
        uint32_t status;
        bool answered;      // the driver writes the status word
        bool commandFails;  // the link command itself fails
        bool restartFails;
        // Also the expected number of restart requests, since a restart is sent exactly when the
        // link is found active.
        uint32_t linkReady;
        int32_t result;
    } cases[] = {
        {2, 3, true, false, true, 1, -1},   // active link: the restart's result
        {2, 3, true, true, false, 1, 0},
        {1, 1, true, false, false, 1, 0},
        {2, 4, true, false, false, 1, 0},
        {2, 0, true, false, false, 0, 0},   // no link: the command's result
        {2, 5, true, true, false, 0, -1},
        {2, 3, false, false, false, 0, 0},  // status block never written: no link
    };
    for (const Case &c : cases) {
        SimDriver *sim = NewProcessor();
        SimSetLinkStatus(sim, c.status, c.answered);
        if (c.commandFails) {
            // Only the next command fails, which is the link command; the status query after it
            // still succeeds.
            SimFailNext(sim, KOBU_REQ_COMMAND, 1);
        }
        if (c.restartFails) {
            SimFailNext(sim, KOBU_REQ_RESTART_LINK, 1);
        }
        EXPECT_EQ(Command(sim, c.code, nullptr, 0, nullptr, 0), c.result) << "status " << c.status;
        EXPECT_EQ(sim->instance->LinkReady, c.linkReady) << "status " << c.status;

        std::vector<SimRequest> commands = SimRequestsOf(sim, KOBU_REQ_COMMAND);
        // The status query is sent even when the link command failed. This must be an ASSERT
        // because the lines below index both entries.
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].args.command, static_cast<uintptr_t>(c.code));
        EXPECT_EQ(commands[1].args.command, static_cast<uintptr_t>(kLinkStatusCommand));
        EXPECT_EQ(commands[1].args.input, 0u);
        EXPECT_EQ(commands[1].args.inputLength, 0u);
        EXPECT_EQ(commands[1].args.outputLength, 20u);
        EXPECT_EQ(SimCount(sim, KOBU_REQ_RESTART_LINK), c.linkReady);
        if (c.linkReady) {
            // The restart must come last, as it depends on the answer to the status query.
            EXPECT_EQ(sim->requests.back().code, KOBU_REQ_RESTART_LINK);
        }
    }
}

TEST(Command, OtherCodesDoNotCheckTheLink) {
    SimDriver *sim = NewProcessor();
    // An active link is prepared, so LinkReady staying 0 shows that no check ran.
    SimSetLinkStatus(sim, 3);
    EXPECT_EQ(Command(sim, 3, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_COMMAND), 1u);
    EXPECT_EQ(sim->instance->LinkReady, 0u);
}

TEST(ChannelInfo, NoSuchChannel) {
    SimDriver *sim = NewProcessor();
    std::vector<uint32_t> record = QueryChannel(sim, 0x300, 0);
    // Kind 2 means no channel was found. The other six words are still written, as zeros.
    EXPECT_EQ(record, (std::vector<uint32_t>{2, 0, 0, 0, 0, 0, 0}));
}

TEST(ChannelInfo, AnOutputChannel) {
    SimDriver *sim = NewProcessor();
    uint32_t p = SimProcID(sim);
    // The configuration must come before KOBU_Enable, because it is refused while a processor is
    // enabled.
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0);
    ASSERT_EQ(KOBU_Enable(sim->hpid), 0);
    ASSERT_EQ(SimConnectLink(sim), 0);
    void *channel = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_OUTPUT, "out", 0x100, &channel, 0), 0);
    int32_t inBuffer = 0;
    ASSERT_EQ(KOBU_Write(channel, 4, "abcd", &inBuffer), 0);
    ASSERT_EQ(SimSendReadRequest(sim, 0x100, 0x2000, 4, 0x1), 0);   // served at once
    ASSERT_EQ(SimSendReadRequest(sim, 0x100, 0x2100, 16, 0x2), 0);  // waits
    ASSERT_EQ(KOBU_Write(channel, 6, "efghij", &inBuffer), 0);

    std::vector<uint32_t> record = QueryChannel(sim, 0x100, 0);
    // The first read request used up "abcd". What remains is the 6 bytes of the second write and
    // the waiting request for 16 bytes.
    EXPECT_EQ(record, (std::vector<uint32_t>{1, 1, p, 1, 6, 16, 0}));
    // A query naming the processor finds the same channel; another does not.
    EXPECT_EQ(QueryChannel(sim, 0x100, p), record);
    EXPECT_EQ(QueryChannel(sim, 0x100, p + 1)[0], 2u);
}

TEST(ChannelInfo, AnInputChannelTakesItsFirstMessage) {
    SimDriver *sim = NewProcessor();
    uint32_t p = SimProcID(sim);
    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0);
    ASSERT_EQ(KOBU_Enable(sim->hpid), 0);
    void *channel = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(sim->hpid, KOBU_CHANNEL_INPUT, "in", 0x300, &channel, 0), 0);

    // Nothing to make current: only the kind, msgsRead and ProcID.
    EXPECT_EQ(QueryChannel(sim, 0x300, 0), (std::vector<uint32_t>{0, 0, p, 0, 0, 0, 0}));

    std::vector<uint8_t> ten(10, 'a');
    std::vector<uint8_t> twenty(20, 'b');
    ASSERT_EQ(SimSendMessage(sim, 0x300, ten.data(), ten.size()), 0);
    ASSERT_EQ(SimSendMessage(sim, 0x300, twenty.data(), twenty.size()), 0);
    // The query made the 10 byte message current, leaving the 20 byte one waiting. The different
    // lengths tell the two apart in the record, and msgsRead stays 0 because taking a message does
    // not count as reading it.
    EXPECT_EQ(QueryChannel(sim, 0x300, 0), (std::vector<uint32_t>{0, 0, p, 20, 1, 10, 1}));
    // Any processor's InputChannel answers to 0xFFFFFFFF.
    EXPECT_EQ(QueryChannel(sim, 0x300, 0xFFFFFFFFu)[0], 0u);
}

}  // namespace
