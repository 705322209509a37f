// Sessions that meet a record file another session left or still holds,
// through the public interface: appending after a recording cut short inside
// a message, a second recorder on the file of a running one, and playback of
// a FIFO that has no writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "channels/channel_fixture.h"
#include "control/errors.h"
#include "kobu.h"
#include "reliability/record_child.h"
#include "sim_driver.h"

using namespace channel_fixture;
using record_child::Child;
using record_child::RunChild;
using record_child::StartChild;

namespace {

constexpr uint32_t kChan = 0x1000;

// The path both processes of a test use (the fixture's own path is made from
// the process id, which differs in the child).
std::string gSharedPath;

// One framed message of processor pid on kChan, as the record file holds it.
std::vector<uint8_t> Framed(uint32_t pid, const std::string &payload) {
    uint32_t n = static_cast<uint32_t>(payload.size() + 8);
    std::vector<uint8_t> m(n, 0);
    m[0] = static_cast<uint8_t>(n);
    m[1] = static_cast<uint8_t>(n >> 8);
    m[2] = static_cast<uint8_t>(pid);
    m[3] = static_cast<uint8_t>(pid >> 8);
    m[5] = 0x10;  // kChan, little-endian
    std::memcpy(m.data() + 8, payload.data(), payload.size());
    return m;
}

std::vector<uint8_t> Contents(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
}

// The payloads of a record file read frame by frame, as a checker walks it;
// *whole is false when the file does not end at the end of a frame (or a
// count is below the header's size).
std::vector<std::string> Frames(const std::vector<uint8_t> &file, bool *whole) {
    std::vector<std::string> payloads;
    size_t at = 4;
    *whole = file.size() >= 4 && file[0] == 2 && file[1] == 0 && file[2] == 0 && file[3] == 0;
    while (*whole && at < file.size()) {
        if (file.size() - at < 8) break;
        size_t count = file[at] | (file[at + 1] << 8);
        if (count < 8 || count > file.size() - at) break;
        payloads.emplace_back(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(at + count));
        at += count;
    }
    *whole = *whole && at == file.size();
    return payloads;
}

class RecordSessions : public ChannelTest {
protected:
    void SetUp() override {
        gSharedPath = "/tmp/kobu_sessions_" + std::to_string(getpid()) + ".kob";
        std::remove(gSharedPath.c_str());
    }
    void TearDown() override {
        ChannelTest::TearDown();
        std::remove(gSharedPath.c_str());
    }

};

// A recording that ended inside its fourth message, appended to by a new
// session: a channel opened before the enable and one opened after it read
// the five new messages, a channel opened once the target runs reads the
// three whole old ones and the five new, and the file is framed to its end.
TEST_F(RecordSessions, AppendAfterARecordingCutShortInsideAMessage) {
    Proc p = NewProc();
    std::vector<uint8_t> file = {2, 0, 0, 0};
    std::vector<std::string> old = {"old-1", "old-2", "old-3"};
    for (const std::string &text : old) {
        std::vector<uint8_t> m = Framed(p.id, text);
        file.insert(file.end(), m.begin(), m.end());
    }
    std::vector<uint8_t> cut = Framed(p.id, std::string(40, 'x'));
    file.insert(file.end(), cut.begin(), cut.begin() + 20);
    FILE *f = std::fopen(gSharedPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, gSharedPath.c_str(), -1, 0, 1), 0);

    void *before = Open(p, KOBU_CHANNEL_INPUT, "before", kChan);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    void *after = Open(p, KOBU_CHANNEL_INPUT, "after", kChan);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    std::vector<std::string> sent;
    for (int i = 1; i <= 5; ++i) {
        sent.push_back("new-" + std::to_string(i));
        Send(p, kChan, sent.back());
    }
    void *all = Open(p, KOBU_CHANNEL_INPUT, "whole", kChan);
    EXPECT_EQ(ReadAllTexts(before), sent);
    EXPECT_EQ(ReadAllTexts(after), sent);
    std::vector<std::string> everything = old;
    everything.insert(everything.end(), sent.begin(), sent.end());
    EXPECT_EQ(ReadAllTexts(all), everything);
    EXPECT_EQ(KOBU_TestErr(), 0);
    ASSERT_EQ(KOBU_Disable(p.hpid), 0);
    bool whole = false;
    EXPECT_EQ(Frames(Contents(gSharedPath), &whole), everything);
    EXPECT_TRUE(whole);
}

// The second session's enable for recording on the file the first records
// into: -1, reported as an internal error (the open failed). 0 when so.
int SecondSessionIsRefused() {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    if (KOBU_Init("board", "cpu", &hpid, &entry) != 0) return 1;
    SimDriver *sim = SimCreate(hpid, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
    if (SimRegister(sim) == nullptr) return 2;
    for (uint32_t mode : {2u, 1u}) {
        if (KOBU_SetLogFileConfig(nullptr, gSharedPath.c_str(), -1, 0, mode) != 0) return 3;
        if (KOBU_Enable(hpid) != -1) return 4;
        const char *text = KOBU_GetErrStr();
        if (text == nullptr || std::strcmp(text, kobu::ErrorMessage(kobu::InternalError)) != 0) return 5;
        if (KOBU_GetErrStr() != nullptr) return 6;
    }
    KOBU_Quit(hpid);
    SimDestroy(sim);
    return 0;
}

// Two sessions on one record file: the first records all its messages into
// a file that stays framed, the second is refused and empties nothing.
TEST_F(RecordSessions, SecondRecordingSessionIsRefused) {
    Child second = StartChild(SecondSessionIsRefused);
    Proc p = NewProc();
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, gSharedPath.c_str(), -1, 0, 2), 0);
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING), 0);
    std::vector<std::string> sent;
    for (int i = 1; i <= 6; ++i) {
        if (i == 4) {
            EXPECT_EQ(RunChild(second), 0);
        }
        sent.push_back("first-" + std::to_string(i));
        Send(p, kChan, sent.back());
    }
    ASSERT_EQ(KOBU_Disable(p.hpid), 0);
    bool whole = false;
    EXPECT_EQ(Frames(Contents(gSharedPath), &whole), sent);
    EXPECT_TRUE(whole);
    EXPECT_EQ(KOBU_TestErr(), 0);
}

// Playback of a FIFO without a writer: the enable returns and the channel
// finds nothing more to come. 0 when so.
int PlaybackOfAFifo() {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    if (KOBU_Init("board", "cpu", &hpid, &entry) != 0) return 1;
    SimDriver *sim = SimCreate(hpid, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
    if (SimRegister(sim) == nullptr) return 2;
    if (KOBU_SetLogFileConfig(nullptr, gSharedPath.c_str(), -1, 0, 0) != 0) return 3;
    if (KOBU_Enable(hpid) != 0) return 4;
    void *in = nullptr;
    if (KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "ALL", 0, &in, 0) != 0) return 5;
    uint32_t length = 0;
    if (KOBU_GetMsgLength(in, &length) != -5) return 6;
    KOBU_Quit(hpid);
    SimDestroy(sim);
    return 0;
}

// Run in a child, whose alarm ends it (status 142) should the enable block.
TEST_F(RecordSessions, PlaybackOfAFifoWithoutAWriterDoesNotHang) {
    ASSERT_EQ(mkfifo(gSharedPath.c_str(), 0600), 0);
    Child child = StartChild(PlaybackOfAFifo);
    EXPECT_EQ(RunChild(child), 0);
}

}  // namespace
