// write_test.cc - the target library's data messages: framing, the up ring, the mailbox, splitting, flow, refusals.
#include <cstring>

#include "host_model.h"

namespace {

// Drives kobu_write and kobu_write_wait, and checks both what the host receives and what the calls
// return. Most tests send patterned data, take it out again with DrainUp or TakeMailbox and join
// the bodies with Concat, so lost, repeated or reordered bytes show up as a difference. Refusals
// are checked through the return value, kobu_dropped and the untouched transport. Where a call has
// to wait, g_wait_hook plays the host in the middle of it.
std::vector<uint8_t> Concat(const std::vector<Message> &ms) {
    std::vector<uint8_t> all;
    for (const Message &m : ms) all.insert(all.end(), m.body.begin(), m.body.end());
    return all;
}

TEST_F(TargetTest, RingRecordsAreFramedAndPaddedWithZeros) {
    // The lengths cover each remainder modulo 4, and 1016 is the most one message can carry: with
    // its 8 header bytes it reaches the limit of 1024.
    const uint32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 13, 1016};
    for (uint32_t len : lengths) {
        SCOPED_TRACE(len);
        uint32_t before = kobu_cb.up.write;
        std::vector<uint8_t> data = Pattern(len, len);
        // Leave garbage where the padding goes, so that only written zeros pass.
        for (uint32_t i = 0; i < 1024; ++i) kobu_cb.up_bytes[(before + i) % KOBU_UP_RING_SIZE] = 0xAA;
        ASSERT_EQ(kobu_write(up, data.data(), len), len);
        // 13 bytes of data make a count of 21 and move the write offset by 24.
        EXPECT_EQ(kobu_cb.up.write, (before + ((8 + len + 3) & ~3u)) % KOBU_UP_RING_SIZE);
        std::vector<Message> ms = DrainUp();
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].count, 8 + len);
        EXPECT_EQ(ms[0].chan, TargetAddress(up));
        EXPECT_EQ(ms[0].body, data);
    }
    EXPECT_EQ(kobu_dropped(), 0u);
}

TEST_F(TargetTest, RecordsWrapPastTheRingsEnd) {
    std::vector<uint8_t> sent, got;
    unsigned wrapped = 0;
    for (uint32_t i = 0; i < 400; ++i) {
        uint32_t len = 1 + (i * 37) % 600;
        uint32_t at = kobu_cb.up.write;
        if (at + ((8 + len + 3) & ~3u) > KOBU_UP_RING_SIZE) ++wrapped;
        std::vector<uint8_t> data = Pattern(len, i);
        // Both channels share the one ring, so the bodies must come out in the order of the calls,
        // whichever channel sent them.
        ASSERT_EQ(kobu_write(i % 2 ? up : up2, data.data(), len), len) << "message " << i;
        sent.insert(sent.end(), data.begin(), data.end());
        // Five records take at most 5 * 608 = 3040 bytes, so the ring never fills and each write
        // must be accepted.
        if (i % 5 == 4) {
            std::vector<uint8_t> part = Concat(DrainUp());
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    std::vector<uint8_t> rest = Concat(DrainUp());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_GT(wrapped, 3u) << "the stream should have wrapped records";
    EXPECT_EQ(got, sent);
    EXPECT_EQ(kobu_dropped(), 0u);
}

TEST_F(TargetTest, FullRingRefusesAndCountsDropped) {
    // Seven records of 1024 and one of 1020 fill the ring to exactly size - 4.
    std::vector<uint8_t> data = Pattern(1016, 1);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(kobu_write(up, data.data(), 1016), 1016u);
    ASSERT_EQ(kobu_write(up, data.data(), 1012), 1012u);
    EXPECT_EQ(UpRingUsed(), uint32_t(KOBU_UP_RING_SIZE - 4));
    uint32_t write = kobu_cb.up.write;
    // Even one byte needs a record of 12, and nothing is free.
    EXPECT_EQ(kobu_write(up, data.data(), 1), 0u);
    EXPECT_EQ(kobu_dropped(), 1u);
    std::vector<uint8_t> big = Pattern(2500, 3);
    // 2500 bytes are three messages of 1016, 1016 and 468, so the counter goes from 1 to 4.
    EXPECT_EQ(kobu_write(up, big.data(), 2500), 0u);
    EXPECT_EQ(kobu_dropped(), 4u) << "each of the three messages given up counts";
    // A refused write must not move the offset, or the host would read a record that was never
    // written.
    EXPECT_EQ(kobu_cb.up.write, write);
    EXPECT_EQ(DrainUp().size(), 8u);
    EXPECT_EQ(kobu_write(up, data.data(), 1), 1u);
}

TEST_F(TargetTest, LongWritesSplitIntoWholeMessages) {
    std::vector<uint8_t> data = Pattern(2500, 9);
    ASSERT_EQ(kobu_write(up, data.data(), 2500), 2500u);
    std::vector<Message> ms = DrainUp();
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[0].count, 1024u);
    EXPECT_EQ(ms[1].count, 1024u);
    EXPECT_EQ(ms[2].count, 8u + 468u);
    EXPECT_EQ(Concat(ms), data);
    // Room for two of the three: the call takes those two and gives up the third.
    std::vector<uint8_t> filler = Pattern(1016, 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(kobu_write(up2, filler.data(), 1016), 1016u);
    ASSERT_EQ(kobu_write(up2, filler.data(), 1000), 1000u);  // 8188 - 6128 = 2060 left
    // Two records of 1024 leave 12 of the 2060 bytes, too few for the third, which needs 476. The
    // result counts data only: 2 * 1016 = 2032.
    EXPECT_EQ(kobu_write(up, data.data(), 2500), 2032u);
    EXPECT_EQ(kobu_dropped(), 1u);
    ms = DrainUp();
    ASSERT_EQ(ms.size(), 8u);
    // The first six messages are the filler on the other channel.
    EXPECT_EQ(Concat({ms[6], ms[7]}), std::vector<uint8_t>(data.begin(), data.begin() + 2032));
}

TEST_F(TargetTest, ABrokenReadOffsetNeverLetsTheTargetOverwrite) {
    // Two offsets past the ring and one off the word boundary. Free space worked out from such a
    // value would be meaningless, so the write is refused.
    const uint32_t reads[] = {KOBU_UP_RING_SIZE, KOBU_UP_RING_SIZE + 64, 6};
    for (uint32_t read : reads) {
        kobu_cb.up.read = read;
        uint8_t b = 1;
        EXPECT_EQ(kobu_write(up, &b, 1), 0u) << "read " << read;
        EXPECT_EQ(kobu_cb.up.write, 0u);
    }
}

TEST_F(TargetTest, MailboxSendsOnePaddedMessageAtATime) {
    SetCbWord(kActive, 2);
    std::vector<uint8_t> data = Pattern(6, 4);
    // Words 2 and 3 of the slot take the body after count and channel. The garbage shows whether
    // the last two bytes are really padded with zeros.
    kobu_cb.slot[2] = kobu_cb.slot[3] = 0xAAAAAAAAu;
    ASSERT_EQ(kobu_write(up, data.data(), 6), 6u);
    EXPECT_EQ(kobu_write(up, data.data(), 6), 0u) << "the host has not taken the first";
    EXPECT_EQ(kobu_dropped(), 1u);
    Message m;
    ASSERT_TRUE(TakeMailbox(&m));
    // The mailbox count includes the padding, 8 + 8, where a ring record of the same data would
    // say 14.
    EXPECT_EQ(m.count, 16u);
    EXPECT_EQ(m.chan, TargetAddress(up));
    std::vector<uint8_t> padded = data;
    padded.resize(8, 0);
    EXPECT_EQ(m.body, padded);
    // A long write: the slot takes the first message only.
    std::vector<uint8_t> big = Pattern(2500, 5);
    // The first 1016 bytes fill the slot and the other two messages are given up, which takes the
    // counter from 1 to 3.
    EXPECT_EQ(kobu_write(up, big.data(), 2500), 1016u);
    EXPECT_EQ(kobu_dropped(), 3u);
    ASSERT_TRUE(TakeMailbox(&m));
    EXPECT_EQ(m.count, 1024u);
    EXPECT_EQ(m.body, std::vector<uint8_t>(big.begin(), big.begin() + 1016));
    EXPECT_EQ(UpRingUsed(), 0u) << "nothing went through the ring";
}

TEST_F(TargetTest, NoValidActiveTransportSendsNothing) {
    // 0x101 has a low byte of 1, so this fails if only part of the active word is compared.
    for (uint32_t active : {0u, 3u, 0x101u}) {
        SetCbWord(kActive, active);
        uint8_t b = 1;
        EXPECT_EQ(kobu_write(up, &b, 1), 0u);
        EXPECT_EQ(kobu_read_start(&g_mem.req[0], down, g_mem.buf[0], 4), -1);
    }
    // One for each refused write; the refused read requests are not counted.
    EXPECT_EQ(kobu_dropped(), 3u);
    EXPECT_EQ(UpRingUsed(), 0u);
    EXPECT_EQ(CbWord(kMsgPtr), 0u);
}

TEST_F(TargetTest, PausedFlowHoldsDataButNotReadRequests) {
    SetCbWord(kFlow, 0);
    std::vector<uint8_t> data = Pattern(2100, 2);
    EXPECT_EQ(kobu_write(up, data.data(), 10), 0u);
    EXPECT_EQ(kobu_write(up, data.data(), 2100), 0u);
    // One message for the 10 bytes and three for the 2100 (1016, 1016 and 68).
    EXPECT_EQ(kobu_dropped(), 4u);
    EXPECT_EQ(UpRingUsed(), 0u);
    ASSERT_EQ(kobu_read_start(&g_mem.req[0], down, g_mem.buf[0], 8), 0);
    std::vector<Message> ms = DrainUp();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].chan, 1u);
    // The waiting variant goes on once the host resumes the flow.
    g_wait_hook = [] {
        // Resumes at the third turn exactly, so the count checked below shows that the call waited
        // until then and no longer.
        if (g_wait_turns == 3) SetCbWord(kFlow, 1);
    };
    EXPECT_EQ(kobu_write_wait(up, data.data(), 2100), 2100u);
    EXPECT_EQ(g_wait_turns, 3u);
    EXPECT_EQ(Concat(DrainUp()), data);
    // Still the 4 from before: turns spent waiting do not count as drops.
    EXPECT_EQ(kobu_dropped(), 4u);
}

TEST_F(TargetTest, WaitingWriteRidesOutAFullRingAndAFullSlot) {
    for (uint32_t active : {1u, 2u}) {
        SCOPED_TRACE(active);
        SetCbWord(kActive, active);
        // 19 messages of 1016 and one of 696. Both are multiples of 4, so the mailbox adds no
        // padding that would show up in got.
        std::vector<uint8_t> data = Pattern(20000, active), got;
        // The host takes what is there every tenth turn of the wait.
        g_wait_turns = 0;
        g_wait_hook = [&got, active] {
            if (g_wait_turns % 10 != 0) return;
            std::vector<Message> ms;
            Message m;
            if (active == 1) ms = DrainUp();
            else if (TakeMailbox(&m)) ms.push_back(m);
            std::vector<uint8_t> part = Concat(ms);
            got.insert(got.end(), part.begin(), part.end());
        };
        EXPECT_EQ(kobu_write_wait(up, data.data(), 20000), 20000u);
        // The hook refers to got, which ends with this round of the loop, so it must not stay
        // installed.
        g_wait_hook = nullptr;
        Message m;
        // The call returns once the last message is placed, not once it is taken, so the host
        // collects what is left.
        std::vector<uint8_t> rest;
        if (active == 1) rest = Concat(DrainUp());
        else if (TakeMailbox(&m)) rest = m.body;
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, data);
        EXPECT_GT(g_wait_turns, 0u);
        EXPECT_EQ(kobu_dropped(), 0u);
    }
}

TEST_F(TargetTest, DisabledWrongOrForeignChannelsTakeNothing) {
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kobu_channel foreign{};
    // Enabled like a real channel, so only its place outside the control block can get it refused.
    foreign.enable = 0x1010;
    EXPECT_EQ(kobu_write(down, data, 8), 0u);
    // The waiting variant has to return at once here, because waiting could not make the channel
    // usable. The turn count of 0 below confirms it.
    EXPECT_EQ(kobu_write_wait(down, data, 8), 0u);
    EXPECT_EQ(kobu_write(&foreign, data, 8), 0u);
    EXPECT_EQ(kobu_write(nullptr, data, 8), 0u);
    EXPECT_EQ(kobu_write(up, nullptr, 8), 0u);
    EXPECT_EQ(kobu_write(up, data, 0), 0u);
    WriteWord(TargetAddress(up), 0);  // the host disables the channel
    EXPECT_EQ(kobu_write(up, data, 8), 0u);
    EXPECT_EQ(kobu_write_wait(up, data, 8), 0u);
    WriteWord(TargetAddress(up), 0x1011);  // anything but 0x1010 is disabled
    EXPECT_EQ(kobu_write(up, data, 8), 0u);
    EXPECT_EQ(g_wait_turns, 0u);
    EXPECT_EQ(kobu_dropped(), 0u) << "refusals are not drops";
    EXPECT_EQ(UpRingUsed(), 0u);
    // Disabled while it waits: the whole messages sent so far are returned.
    WriteWord(TargetAddress(up), 0x1010);
    SetCbWord(kActive, 2);
    std::vector<uint8_t> big = Pattern(3000, 1);
    // The first message fills the slot, the second one has to wait, and the first turn of that
    // wait disables the channel. The call then returns the 1016 bytes already sent.
    g_wait_hook = [this] { up->enable = 0; };
    EXPECT_EQ(kobu_write_wait(up, big.data(), 3000), 1016u);
    EXPECT_EQ(g_wait_turns, 1u);
}

}  // namespace
