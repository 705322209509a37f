// File mode when a recording empties the record file (the first enable, an
// erase): every channel reading it starts again at the file's start, keeps
// what it had queued and counts on; with append mode nothing moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "kobu.h"

using namespace channel_fixture;

namespace {

constexpr uint32_t kChan = 0x1000;

class EmptiedRecordFile : public ChannelTest {
protected:
    // A record file from an earlier session: version word 2 and messages of
    // the processor on kChan, `bytes` long in all (a multiple of 19 plus 4).
    void WriteOldRecording(const Proc &p, size_t bytes) {
        std::vector<uint8_t> file = {2, 0, 0, 0};
        const char *text = "old-message";  // 11 bytes: 19 with its header
        while (file.size() + 19 <= bytes) {
            uint8_t header[8] = {19, 0, static_cast<uint8_t>(p.id), static_cast<uint8_t>(p.id >> 8), 0x00, 0x10, 0, 0};
            file.insert(file.end(), header, header + 8);
            file.insert(file.end(), text, text + 11);
        }
        ASSERT_EQ(file.size(), bytes);
        FILE *f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }

};

struct OrderCase {
    const char *name;
    bool oldFile;    // a 118-byte record file of an earlier session is there
    bool openFirst;  // the channel is opened before the enable
};

class OrderOfOpenAndEnable : public EmptiedRecordFile, public ::testing::WithParamInterface<OrderCase> {};

// Both orders of open and enable, with and without the file of an earlier
// session: the channel gets every message of the new recording, and only those.
TEST_P(OrderOfOpenAndEnable, ChannelGetsEveryNewMessage) {
    const OrderCase &c = GetParam();
    Proc p = NewProc();
    UseRecordFile(2);
    if (c.oldFile) WriteOldRecording(p, 118);
    void *in = nullptr;
    if (c.openFirst) in = Open(p, KOBU_CHANNEL_INPUT, "in", kChan);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    if (!c.openFirst) in = Open(p, KOBU_CHANNEL_INPUT, "in", kChan);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    std::vector<std::string> sent;
    for (int i = 1; i <= 6; ++i) {
        sent.push_back("new-" + std::to_string(i));
        Send(p, kChan, sent.back());
    }
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(ReadAllTexts(in), sent);
}

INSTANTIATE_TEST_SUITE_P(FileMode, OrderOfOpenAndEnable,
                         ::testing::Values(OrderCase{"OldFileOpenFirst", true, true},
                                           OrderCase{"OldFileEnableFirst", true, false},
                                           OrderCase{"NoFileOpenFirst", false, true},
                                           OrderCase{"NoFileEnableFirst", false, false}),
                         [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.name; });

// An erase while a channel reads: the message being read and those queued
// stay and are read to their end, the unparsed rest of the old content is
// dropped, the new messages follow, and the message numbers go on.
class EraseWhileReading : public EmptiedRecordFile, public ::testing::WithParamInterface<int32_t (*)()> {};

TEST_P(EraseWhileReading, KeepsQueuedAndReadsTheNewFile) {
    int32_t (*erase)() = GetParam();
    Proc p = NewProc();
    UseRecordFile(2);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChan);
    // Five messages of 308 bytes: the first fetch (1024 bytes) queues
    // three and leaves the head of the fourth unparsed in the ring.
    std::vector<std::string> old;
    for (char c = 'a'; c <= 'e'; ++c) {
        old.push_back(std::string(300, c));
        Send(p, kChan, old.back());
    }
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 100, &rc), old[0].substr(0, 100));
    ASSERT_GT(RingCount(In(in)->ring), 0u);
    ASSERT_EQ(erase(), 0);
    Send(p, kChan, "new-1");
    Send(p, kChan, "new-2");
    EXPECT_EQ(ReadText(in, 200, &rc), old[0].substr(100));
    uint32_t number = 0;
    std::vector<std::string> expected = {old[1], old[2], "new-1", "new-2"};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(KOBU_GetMsgNumber(in, &number), 0);
        EXPECT_EQ(number, i + 2);
        uint32_t length = 0;
        ASSERT_EQ(KOBU_GetMsgLength(in, &length), 0);
        EXPECT_EQ(ReadText(in, static_cast<int32_t>(length), &rc), expected[i]);
    }
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(count, 5u);
}

INSTANTIATE_TEST_SUITE_P(FileMode, EraseWhileReading, ::testing::Values(KOBU_Erase, KOBU_EraseLogFile),
                         [](const ::testing::TestParamInfo<int32_t (*)()> &info) {
                             return info.param == KOBU_Erase ? "Erase" : "EraseLogFile";
                         });

// The old file removed before the enable: the channel's handle is on the
// removed file, and the recording makes a new one at the path. The channel
// reads the new file, not the removed one.
TEST_F(EmptiedRecordFile, OldFileRemovedBeforeTheEnableIsNotReadAgain) {
    Proc p = NewProc();
    UseRecordFile(2);
    WriteOldRecording(p, 118);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChan);
    ASSERT_GE(In(in)->fileHandle, 0);
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    Send(p, kChan, "new-1");
    Send(p, kChan, "new-2");
    EXPECT_EQ(ReadAllTexts(in), (std::vector<std::string>{"new-1", "new-2"}));
}

// Append mode empties nothing: a channel opened before the enable skips the
// earlier session, and an erase leaves it where it reads.
TEST_F(EmptiedRecordFile, AppendModeLeavesChannelsWhereTheyAre) {
    Proc p = NewProc();
    UseRecordFile(1);
    WriteOldRecording(p, 118);
    void *in = Open(p, KOBU_CHANNEL_INPUT, "in", kChan);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    Send(p, kChan, "new-1");
    int32_t rc = 0;
    EXPECT_EQ(ReadText(in, 5, &rc), "new-1");
    Send(p, kChan, "new-2");
    ASSERT_EQ(KOBU_Erase(), 0);
    Send(p, kChan, "new-3");
    EXPECT_EQ(ReadAllTexts(in), (std::vector<std::string>{"new-2", "new-3"}));
    uint32_t number = 0;
    EXPECT_EQ(KOBU_GetMsgNumber(in, &number), -6);
    uint32_t count = 0;
    ASSERT_EQ(KOBU_GetNumMsgs(in, &count), 0);
    EXPECT_EQ(count, 3u);
}

}  // namespace
