// The channel registry: opening, reuse and closing rules, lookups, resets,
// pending bytes, the enable word calls and clean failure of record creation.
#include "channels/channel_registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "channel_fixture.h"
#include "channels/host_store.h"
#include "kobu.h"
#include "processors/processor_table.h"
#include "sim_driver.h"

using namespace channel_fixture;
using kobu::InputRegistry;
using kobu::OutputRegistry;

namespace {

// Two distinct addresses, so a test can vary the address alone while the processor and the name
// stay the same.
constexpr uint32_t kChanA = 0x1000;
constexpr uint32_t kChanB = 0x2000;

TEST_F(ChannelTest, AllNameOpensAnInputChannelOnEveryAddress) {
    Proc p = NewProc();
    // The name overrides the other arguments: an output kind and kChanA are passed in, yet an
    // input record with address 0xFFFFFFFF comes out.
    void *channel = Open(p, KOBU_CHANNEL_OUTPUT, "ALL", kChanA);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(In(channel)->type, kobu::kInputChannelType);
    EXPECT_EQ(In(channel)->address, 0xFFFFFFFFu);
    EXPECT_EQ(In(channel)->ProcID, p.id);
    EXPECT_STREQ(In(channel)->name, "ALL");
    // The kind is replaced before any record is made, so no output record is left behind next to
    // the input one.
    EXPECT_EQ(kobu::ListCount(OutputRegistry), 0u);
    // The name is matched exactly.
    void *lower = Open(p, KOBU_CHANNEL_OUTPUT, "all", kChanA);
    EXPECT_EQ(Out(lower)->type, kobu::kOutputChannelType);
    EXPECT_EQ(Out(lower)->address, kChanA);
}

// CHANOPEN carries the name and the address after the "ALL" rule; a refused
// open writes nothing. CHANCLOSE carries the address and the kind, 0 and 0
// for a null handle.
TEST_F(ChannelTest, OpenAndCloseAreTracedOncePerCall) {
    Proc p = NewProc();
    StartTraceCapture(KOBU_TRACE_CHANOPEN | KOBU_TRACE_CHANCLOSE);
    void *channel = nullptr;
    EXPECT_EQ(KOBU_OpenChannel(nullptr, 0, "x", kChanA, &channel, 0), -1);
    EXPECT_EQ(KOBU_OpenChannel(p.hpid, 0, nullptr, kChanA, &channel, 0), -1);
    // Null handles and null names are refused before the trace is written. The kind is checked
    // only after it, which is why kind 5 below does leave a line.
    EXPECT_EQ(TakeTrace(), "");
    void *all = Open(p, KOBU_CHANNEL_OUTPUT, "ALL", kChanA);
    EXPECT_EQ(TakeTrace(), "KOBU_OpenChan: Name:ALL  Addr:0xffffffff\n");
    void *out = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanB);
    EXPECT_EQ(TakeTrace(), "KOBU_OpenChan: Name:out  Addr:0x2000\n");
    EXPECT_EQ(KOBU_OpenChannel(p.hpid, 5, "odd", kChanA, &channel, 0), -1);  // traced, then refused
    EXPECT_EQ(TakeTrace(), "KOBU_OpenChan: Name:odd  Addr:0x1000\n");

    EXPECT_EQ(KOBU_CloseChannel(all), 0);
    // Type is the kind of the record, not the one asked for: this channel was opened as output,
    // but "ALL" made it input, hence 0.
    EXPECT_EQ(TakeTrace(), "KOBU_CloseChan: Addr:0xffffffff Type:0\n");
    EXPECT_EQ(KOBU_CloseChannel(out), 0);
    EXPECT_EQ(TakeTrace(), "KOBU_CloseChan: Addr:0x2000 Type:1\n");
    EXPECT_EQ(KOBU_CloseChannel(nullptr), -1);
    EXPECT_EQ(TakeTrace(), "KOBU_CloseChan: Addr:0x0 Type:0\n");
    StopTraceCapture();
}

// An output record is keyed by address and processor id; the name plays no part. Input records
// have no such key, so two identical opens give two readers, each with its own position.
TEST_F(ChannelTest, OutputChannelIsReusedPerAddressAndProcessor) {
    Proc p = NewProc();
    Proc q = NewProc();
    void *first = Open(p, KOBU_CHANNEL_OUTPUT, "first", kChanA);
    ASSERT_EQ(KOBU_CloseChannel(first), 0);
    EXPECT_EQ(Out(first)->closed, 1u);
    void *again = Open(p, KOBU_CHANNEL_OUTPUT, "second", kChanA);
    // Reopening returns the same pointer and clears the closed mark, while the name passed this
    // time is dropped in favour of the stored one.
    EXPECT_EQ(again, first);
    EXPECT_STREQ(Out(again)->name, "first");
    EXPECT_EQ(Out(again)->closed, 0u);
    // Another processor or another address makes a record of its own, at the back.
    void *other = Open(q, KOBU_CHANNEL_OUTPUT, "first", kChanA);
    void *otherAddress = Open(p, KOBU_CHANNEL_OUTPUT, "first", kChanB);
    EXPECT_NE(other, first);
    EXPECT_NE(otherAddress, first);
    // The three records are (p, kChanA), (q, kChanA) and (p, kChanB). The reopened one kept its
    // place at the front.
    EXPECT_EQ(kobu::ListCount(OutputRegistry), 3u);
    EXPECT_EQ(kobu::ListFirst(OutputRegistry), first);
    // InputChannels are never shared, and the newest comes first.
    void *in1 = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    void *in2 = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    EXPECT_NE(in1, in2);
    EXPECT_EQ(kobu::ListFirst(InputRegistry), in2);
}

TEST_F(ChannelTest, OpenRefusesWithoutOpeningAnything) {
    Proc p = NewProc();
    HpidRecord *unregistered = NewHandle();
    // Pointing the variable at itself gives a non-null value that no open would return, so even a
    // null written by a refused open is noticed below.
    void *channel = &channel;  // a value that must stay
    EXPECT_EQ(KOBU_OpenChannel(nullptr, 0, "x", kChanA, &channel, 0), -1);
    // This handle is not null but belongs to no registered processor, so a null check alone would
    // let it through.
    EXPECT_EQ(KOBU_OpenChannel(unregistered, 0, "x", kChanA, &channel, 0), -1);
    EXPECT_EQ(KOBU_OpenChannel(p.hpid, 0, nullptr, kChanA, &channel, 0), -1);
    EXPECT_EQ(KOBU_OpenChannel(p.hpid, 1, nullptr, kChanA, &channel, 0), -1);
    EXPECT_EQ(KOBU_OpenChannel(p.hpid, 0, "x", kChanA, nullptr, 0), -1);
    // Kinds 0 and 1 are the valid ones; 2 is the first value past them.
    EXPECT_EQ(KOBU_OpenChannel(p.hpid, 2, "x", kChanA, &channel, 0), -1);
    EXPECT_EQ(channel, &channel);
    EXPECT_EQ(kobu::ListCount(InputRegistry), 0u);
    EXPECT_EQ(kobu::ListCount(OutputRegistry), 0u);
}

// The last argument of an open is stored on the processor, not on the channel, so each open
// replaces the order set by the one before.
TEST_F(ChannelTest, OpenSetsTheProcessorByteOrder) {
    Proc p = NewProc();
    void *channel = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(p.hpid, 0, "in", kChanA, &channel, 1), 0);
    EXPECT_EQ(p.inst->Endian, 1u);
    // 7 is not stored as it stands: the order goes from 1 back to 0.
    ASSERT_EQ(KOBU_OpenChannel(p.hpid, 1, "out", kChanA, &channel, 7), 0);
    EXPECT_EQ(p.inst->Endian, 0u);
}

TEST_F(ChannelTest, CloseMarksOutputAndFreesInput) {
    Proc p = NewProc();
    void *out = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    EXPECT_EQ(KOBU_CloseChannel(nullptr), -1);
    EXPECT_EQ(KOBU_CloseChannel(out), 0);
    // A closed output record stays in its registry and can still be looked up, which is what lets
    // a later open reuse it. A closed input record is gone from its registry.
    EXPECT_EQ(kobu::FindOutputChannel(kChanA, p.id), out);
    EXPECT_EQ(KOBU_CloseChannel(in), 0);
    EXPECT_EQ(kobu::ListCount(InputRegistry), 0u);
    // The first word is taken as the record's type, and 7 is neither kind. The remaining words
    // give room for reads past the type.
    uint32_t bogus[12] = {7};
    EXPECT_EQ(KOBU_CloseChannel(bogus), -1);
}

// Both records share one address, so the processor argument alone decides which is found:
// 0xFFFFFFFF gives the input channel, 0 the output channel, and a real id the record its processor
// owns.
TEST_F(ChannelTest, FindChannelWildcardsDifferPerKind) {
    Proc p = NewProc();
    Proc q = NewProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    void *out = Open(q, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    EXPECT_EQ(kobu::FindChannel(kChanA, 0xFFFFFFFFu), in);
    EXPECT_EQ(kobu::FindChannel(kChanA, 0), out);
    EXPECT_EQ(kobu::FindChannel(kChanA, p.id), in);
    EXPECT_EQ(kobu::FindChannel(kChanA, q.id), out);
    EXPECT_EQ(kobu::FindChannel(kChanB, 0), nullptr);
    // The only output record at this address belongs to q, so p's id finds nothing even though p
    // has an input channel there.
    EXPECT_EQ(kobu::FindOutputChannel(kChanA, p.id), nullptr);
}

TEST_F(ChannelTest, ResetsReachTheChosenProcessors) {
    Proc p = NewProc();
    Proc q = NewProc();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_Enable(q.hpid), 0);
    Send(p, kChanA, "pp");
    Send(q, kChanA, "qq");
    void *inP = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    void *inQ = Open(q, KOBU_CHANNEL_INPUT, "in", kChanA);
    uint32_t n = 0;
    // Asking for the number fetches the first stored message and makes it current, so both
    // channels have a position and a count of 1 for the resets to clear.
    ASSERT_EQ(KOBU_GetMsgNumber(inP, &n), 0);
    ASSERT_EQ(KOBU_GetMsgNumber(inQ, &n), 0);
    kobu::ResetInputChannels(q.id);
    EXPECT_EQ(In(inP)->msgNumber, 1u);
    EXPECT_EQ(In(inQ)->msgNumber, 0u);
    EXPECT_EQ(In(inQ)->current, nullptr);
    // An id of 0 stands for every processor, so p's channel, passed over by the reset for q, is
    // now cleared too.
    kobu::ResetInputChannels(0);
    EXPECT_EQ(In(inP)->msgNumber, 0u);
    EXPECT_EQ(In(inP)->current, nullptr);
    // The reader goes back to the start of the oldest chunk, so messages still in the store will
    // be met again.
    EXPECT_EQ(In(inP)->storePos, kobu::StoreOldestStart());

    void *outP = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanB);
    void *outQ = Open(q, KOBU_CHANNEL_OUTPUT, "out", kChanB);
    int32_t inBuffer = 0;
    // The target has requested nothing, so the three bytes stay in each channel's ring until a
    // reset empties it.
    ASSERT_EQ(KOBU_Write(outP, 3, "abc", &inBuffer), 0);
    ASSERT_EQ(KOBU_Write(outQ, 3, "abc", &inBuffer), 0);
    kobu::ResetOutputChannels(p.id);
    EXPECT_EQ(kobu::RingCount(Out(outP)->ring), 0u);
    EXPECT_EQ(kobu::RingCount(Out(outQ)->ring), 3u);
    kobu::ResetOutputChannels(0);
    EXPECT_EQ(kobu::RingCount(Out(outQ)->ring), 0u);
}

TEST_F(ChannelTest, PendingBytesOfBothKinds) {
    Proc p = NewProc();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    void *out = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    int32_t inBuffer = 0;
    ASSERT_EQ(KOBU_Write(out, 30, std::string(30, 'x').data(), &inBuffer), 0);
    Request(p, kChanA, 0x8000, 100, 5);
    // For an output channel the result is the bytes buffered less the bytes requested, 30 - 100 =
    // -70; a negative value means the target still waits for data.
    EXPECT_EQ(kobu::PendingBytes(out), -70);

    Send(p, kChanA, "12345");
    Send(p, kChanA, "123");
    Send(p, kChanA, "1234567");
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    ASSERT_EQ(KOBU_GotoNextMsg(in), 0);
    uint32_t count = 0;
    // Counting fetches the remaining messages into the channel's queue before PendingBytes is
    // asked. The first one, 5 bytes, is current, which leaves 3 + 7 = 10.
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(kobu::PendingBytes(in), 10);  // the current message does not count
    uint32_t bogus[12] = {7};
    EXPECT_EQ(kobu::PendingBytes(bogus), 0);
}

// Neither reader ever reads, so both stay at the oldest chunk. The second listens on an address
// that gets no messages and holds the store all the same: what counts is a reader's position, not
// its address.
TEST_F(ChannelTest, ClosingTheSlowestReaderReleasesTheStore) {
    Proc p = NewProc();
    UseMemoryMode();
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    void *slow = Open(p, KOBU_CHANNEL_INPUT, "slow", kChanA);
    void *slower = Open(p, KOBU_CHANNEL_INPUT, "slower", kChanB);
    // Enough to move writing onto the last free chunk: the flow is paused.
    std::string payload(1000, 'x');
    // The limit of 520 only ends the loop if the flow never pauses; the assertion after it then
    // fails.
    for (int i = 0; i < 520 && KOBU_IsFlowHalted() == 0; ++i) Send(p, kChanA, payload);
    ASSERT_EQ(KOBU_IsFlowHalted(), 1);
    EXPECT_EQ(KOBU_CloseChannel(slow), 0);
    EXPECT_EQ(KOBU_IsFlowHalted(), 1);  // the other reader still holds the oldest chunk
    EXPECT_EQ(KOBU_CloseChannel(slower), 0);
    // With the last reader closed nothing holds the full chunks any more, so they are released and
    // the flow resumes.
    EXPECT_EQ(KOBU_IsFlowHalted(), 0);
    EXPECT_EQ(kobu::ListCount(InputRegistry), 0u);
}

TEST_F(ChannelTest, EnableWordCalls) {
    Proc p = NewProc();
    ASSERT_EQ(KOBU_EnableChannel(p.hpid, 0, 0x400), 0);
    // Enabling writes the word 0x1010 to the target address, and disabling writes 0 over it.
    EXPECT_EQ(SimPeek32(p.sim, 0x400), 0x1010u);
    ASSERT_EQ(KOBU_DisableChannel(p.hpid, 0, 0x400), 0);
    EXPECT_EQ(SimPeek32(p.sim, 0x400), 0u);
    EXPECT_EQ(KOBU_EnableChannel(nullptr, 0, 0x400), -1);
    EXPECT_EQ(KOBU_DisableChannel(nullptr, 0, 0x400), -1);

    struct Case {
        uint32_t word;
        uint32_t status;
    };
    // Only the exact word 0x1010 reads as enabled, status 0. One extra bit (0x1011) or the same
    // word with its bytes swapped (0x10100000) gives 1, and the call itself still succeeds.
    for (Case c : {Case{0x1010, 0}, Case{0, 1}, Case{0x1011, 1}, Case{0x10100000, 1}}) {
        SimPoke32(p.sim, 0x500, c.word);
        // 99 is neither possible status, so a call that leaves it unwritten is noticed.
        uint32_t status = 99;
        EXPECT_EQ(KOBU_ChannelStatus(p.hpid, 0, 0x500, &status), 0);
        EXPECT_EQ(status, c.status) << std::hex << c.word;
    }
    uint32_t status = 99;
    EXPECT_EQ(KOBU_ChannelStatus(nullptr, 0, 0x500, &status), -1);
    EXPECT_EQ(KOBU_ChannelStatus(p.hpid, 0, 0x500, nullptr), -1);
    // Every attempt of the target read fails: the failure comes back, status untouched.
    SimFailNext(p.sim, KOBU_REQ_READ_WORD, 10, -7);
    EXPECT_NE(KOBU_ChannelStatus(p.hpid, 0, 0x500, &status), 0);
    // Still the 99 set before the calls with null arguments, so none of the failing calls wrote to
    // it.
    EXPECT_EQ(status, 99u);
}

TEST_F(ChannelTest, CreateFailsCleanlyAtEveryAllocation) {
    Proc p = NewProc();
    UseMemoryMode();
    (void)p;
    // Fail each allocation in turn until creation needs no more of them.
    for (int nth = 1;; ++nth) {
        // Round nth lets nth - 1 allocations succeed and fails the next one, so each round stops
        // creation one step later.
        FailAllocation(nth);
        kobu::InputChannel *channel = kobu::CreateInputChannel(kChanA, "in", p.id);
        StopFailing();
        if (channel != nullptr) {
            // Success in round nth means creation made fewer than nth allocations, so this
            // requires at least three, each of which has been failed once.
            EXPECT_GT(nth, 3);
            EXPECT_EQ(kobu::ListCount(InputRegistry), 1u);
            break;
        }
        // A record whose creation failed halfway must not stay in the registry, where later
        // lookups and resets would reach it.
        EXPECT_EQ(kobu::ListCount(InputRegistry), 0u) << nth;
    }
    for (int nth = 1;; ++nth) {
        FailAllocation(nth);
        kobu::OutputChannel *channel = kobu::CreateOutputChannel(kChanA, "out", p.id);
        StopFailing();
        if (channel != nullptr) {
            EXPECT_GT(nth, 3);
            EXPECT_EQ(kobu::ListCount(OutputRegistry), 1u);
            break;
        }
        EXPECT_EQ(kobu::ListCount(OutputRegistry), 0u) << nth;
    }
}

TEST_F(ChannelTest, QuitOfTheLastProcessorDropsRegistriesButNotHeldHandles) {
    Proc p = NewProc();
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChanA);
    void *out = Open(p, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    SimUnregister(p.sim);
    Quit(p);
    // The registry pointers themselves are null, not just their lists empty, so code that runs
    // after the last quit has to allow for that.
    EXPECT_EQ(InputRegistry, nullptr);
    EXPECT_EQ(OutputRegistry, nullptr);
    // The host's handles still answer safely.
    int32_t inBuffer = 0;
    // -3 is the result for a channel whose processor is no longer registered. The held record can
    // still be read to find that out.
    EXPECT_EQ(KOBU_Write(out, 1, "x", &inBuffer), -3);
    EXPECT_EQ(KOBU_GotoNextMsg(in), -3);
    // Closing succeeds although the registry that listed the record no longer exists.
    EXPECT_EQ(KOBU_CloseChannel(out), 0);
    EXPECT_EQ(KOBU_CloseChannel(in), 0);
    // A new processor gets new registries and new records.
    Proc q = NewProc();
    void *again = Open(q, KOBU_CHANNEL_OUTPUT, "out", kChanA);
    EXPECT_NE(again, nullptr);
    // A count of 1 shows that the old output record was not carried over into the new registry.
    EXPECT_EQ(kobu::ListCount(OutputRegistry), 1u);
}

}  // namespace
