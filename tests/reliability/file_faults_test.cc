// Every record file operation failing with each error number it maps, during
// a real recording or playback session through the public interface: the
// documented result, the reported codes, and a session that goes on working
// once the fault is gone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "control/errors.h"
#include "fault_support.h"
#include "kobu.h"
#include "platform/platform.h"
#include "sim_driver.h"

namespace {

using kobu::gPlatform;
using kobu::kDefaultPlatform;

// One platform open call serves both recording and reading, so it is split in two here by mode:
// any mode other than kOpenReadOnly counts as kOpenWrite. A test can thus fail the recorder's open
// without touching a channel's, and the reverse.
enum FileOp { kOpenWrite, kOpenRead, kWrite, kRead, kSeek, kClose };

// The armed fault: the next call of op fails with -err (after doing the real
// close, so no descriptor is lost, and after writing `shortBy` fewer bytes for a
// write that is to fail part way).
struct ArmedFault {
    // Cleared when the fault strikes, so one Arm yields at most one failure; err stays in place,
    // which lets the hooks read it after disarming.
    bool armed = false;
    FileOp op = kWrite;
    int32_t err = 0;
    bool partWritten = false;  // a write fault first lets half the bytes through
    // Stays 0 if the operation was never reached; tests compare it with 1 to prove that the fault
    // was met at all.
    int hits = 0;
};
ArmedFault gFault;

// Disarms before the caller returns its error, so a retry within the same KOBU call already
// reaches the real file.
bool Strikes(FileOp op) {
    if (!gFault.armed || gFault.op != op) return false;
    gFault.armed = false;
    gFault.hits++;
    return true;
}

int32_t FaultOpen(const char *path, int32_t mode) {
    if (Strikes(mode == kobu::kOpenReadOnly ? kOpenRead : kOpenWrite)) return -gFault.err;
    return kDefaultPlatform.openFile(path, mode);
}
int64_t FaultRead(int32_t fd, void *buffer, uint32_t n) {
    if (Strikes(kRead)) return -gFault.err;
    return kDefaultPlatform.readFile(fd, buffer, n);
}
int64_t FaultWrite(int32_t fd, const void *buffer, uint32_t n) {
    // A 24-byte write lets 12 bytes through and returns 12. A one-byte write cannot be halved
    // without writing nothing, so it skips this branch and fails at once.
    if (gFault.armed && gFault.op == kWrite && gFault.partWritten && n > 1) {
        // The fault stays armed here and hits is not raised, so a part-way failure still counts as
        // one hit.
        gFault.partWritten = false;  // this call gets half through, the next fails
        return kDefaultPlatform.writeFile(fd, buffer, n / 2);
    }
    if (Strikes(kWrite)) return -gFault.err;
    return kDefaultPlatform.writeFile(fd, buffer, n);
}
int64_t FaultSeek(int32_t fd, int64_t offset, int32_t origin) {
    if (Strikes(kSeek)) return -gFault.err;
    return kDefaultPlatform.seekFile(fd, offset, origin);
}
int32_t FaultClose(int32_t fd) {
    if (gFault.armed && gFault.op == kClose) {
        kDefaultPlatform.closeFile(fd);
        Strikes(kClose);
        return -gFault.err;
    }
    return kDefaultPlatform.closeFile(fd);
}

// Replaces the whole record, which zeroes hits and drops an earlier fault that never struck.
void Arm(FileOp op, int32_t err, bool partWritten = false) {
    gFault = ArmedFault{true, op, err, partWritten, 0};
}

void QuietAlert(const char *, const char *, void *) {}

// Empties the error store as it reads, so tests also call it just to discard earlier reports.
// Repeated codes merge into one, and a text no code has shows up as 0xFFFFFFFF, which breaks an
// exact comparison.
std::set<uint32_t> Codes() {
    std::set<uint32_t> codes;
    for (const auto &c : fault::DrainErrorCodes()) codes.insert(c.first);
    return codes;
}

// Neighbouring messages differ at every position: seq 1 holds 16 to 39, seq 2 holds 32 to 55. The
// byte wraps, so seq 16 would look like seq 0; tests must stay below that.
std::vector<uint8_t> Body(uint32_t seq) {
    std::vector<uint8_t> body(24);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(seq * 16 + i);
    return body;
}

constexpr uint32_t kChan = 0x100;

// One processor recording to (or playing back) a record file in its own
// directory, with an input channel read as the host would.
class FileFaults : public ::testing::Test {
protected:
    void SetUp() override {
        KOBU_SetAlertHandler(QuietAlert, nullptr);
        // mkdtemp fills in the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/kobu-file-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/faults.kob";
        HpidRecord *entry = nullptr;
        ASSERT_EQ(KOBU_Init("board", "cpu", &hpid_, &entry), 0);
        sim_ = SimCreate(hpid_, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
        ASSERT_NE(SimRegister(sim_), nullptr);
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path_.c_str(), -1, 0, 2), 0);
        // The file hooks go in after registration but before any KOBU_Enable, which is where the
        // record file gets opened.
        gPlatform.openFile = FaultOpen;
        gPlatform.readFile = FaultRead;
        gPlatform.writeFile = FaultWrite;
        gPlatform.seekFile = FaultSeek;
        gPlatform.closeFile = FaultClose;
        Codes();
    }

    // Disarms first, so that a test which stopped early does not have its leftover fault strike
    // during cleanup. The platform table is global and outlives the fixture, so it is restored
    // whole, after KOBU_Quit has made its last calls through the hooks.
    void TearDown() override {
        gFault.armed = false;
        if (channel_) KOBU_CloseChannel(channel_);
        SimUnregister(sim_);
        KOBU_Quit(hpid_);
        SimDestroy(sim_);
        gPlatform = kDefaultPlatform;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Expects 0 even while a write fault is armed: a lost message shows in the error store, not in
    // this result.
    void Send(uint32_t seq) {
        std::vector<uint8_t> body = Body(seq);
        ASSERT_EQ(SimSendMessage(sim_, kChan, body.data(), body.size()), 0);
    }

    // Overwrites channel_, and TearDown closes just the latest one, so a test that opens again
    // must close the previous channel first.
    void OpenChannel() {
        ASSERT_EQ(KOBU_OpenChannel(hpid_, KOBU_CHANNEL_INPUT, "in", kChan, &channel_, 0), 0);
    }

    // The channel yields exactly the messages seqs, in order, and then nothing.
    void ExpectMessages(const std::vector<uint32_t> &seqs) {
        for (uint32_t seq : seqs) {
            std::vector<uint8_t> got(24);
            int32_t n = 0;
            // Stops at the first failed read, since later comparisons would be against the wrong
            // message.
            ASSERT_EQ(KOBU_Read(channel_, 24, got.data(), &n), 0) << "message " << seq << ": " << n << " bytes there";
            EXPECT_EQ(got, Body(seq)) << "message " << seq;
        }
        uint8_t more[24];
        int32_t n = 0;
        // Part of a message left over would make this read fail too, but with a nonzero n, hence
        // both checks.
        EXPECT_NE(KOBU_Read(channel_, 24, more, &n), 0);
        EXPECT_EQ(n, 0) << "bytes beyond the messages sent";
    }

    std::string dir_, path_;
    HpidRecord *hpid_ = nullptr;
    SimDriver *sim_ = nullptr;
    void *channel_ = nullptr;
};

struct OpenCase {
    int32_t err;
    uint32_t code;
    int32_t playbackResult;  // KOBU_Enable of a playback
};
// A missing file is the one case where playback has its own result, -13; recording gives -1 for
// all four.
const OpenCase kOpenCases[] = {{ENOENT, kobu::InvalidLogfilePath, -13},
                               {EMFILE, kobu::InsufficientFileHandles, -1},
                               {EIO, kobu::InternalError, -1},
                               {EACCES, kobu::InternalError, -1}};

TEST_F(FileFaults, FailedOpenForRecordingFailsTheEnableAndTheNextEnableRecords) {
    for (const OpenCase &c : kOpenCases) {
        Arm(kOpenWrite, c.err);
        EXPECT_EQ(KOBU_Enable(hpid_), -1) << c.err;
        EXPECT_EQ(KOBU_IsEnabled(hpid_), 0);
        EXPECT_EQ(Codes(), std::set<uint32_t>{c.code}) << c.err;
    }
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    OpenChannel();
    Send(1);
    ExpectMessages({1});
}

TEST_F(FileFaults, FailedOpenForPlaybackFailsTheEnableWithItsResult) {
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    // Playback needs an existing file, so a fault-free recording is made before the mode is
    // switched to 0.
    Send(1);
    ASSERT_EQ(KOBU_Disable(hpid_), 0);
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path_.c_str(), -1, 0, 0), 0);
    Codes();
    for (const OpenCase &c : kOpenCases) {
        Arm(kOpenRead, c.err);
        EXPECT_EQ(KOBU_Enable(hpid_), c.playbackResult) << c.err;
        EXPECT_EQ(Codes(), std::set<uint32_t>{c.code}) << c.err;
    }
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    OpenChannel();
    ExpectMessages({1});
}

TEST_F(FileFaults, ChannelWhoseFileCannotBeOpenedReadsEverythingAfterAReset) {
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    ASSERT_EQ(KOBU_OnEvent(hpid_, KOBU_EVENT_RUNNING), 0);  // channels read from the start
    Send(1);
    for (const OpenCase &c : kOpenCases) {
        Arm(kOpenRead, c.err);
        // The open itself must still return 0; the file failure appears in the error store alone.
        OpenChannel();
        EXPECT_EQ(Codes().count(c.code), 1u) << c.err;
        uint8_t got[24];
        int32_t n = 0;
        // The result is left unchecked on purpose: the test pins what holds after the reset, not
        // this read.
        KOBU_Read(channel_, 24, got, &n);
        Codes();
        // A reset opens the file again; nothing recorded is missed.
        ASSERT_EQ(KOBU_ResetChannel(channel_), 0);
        Codes();
        ExpectMessages({1});
        ASSERT_EQ(KOBU_CloseChannel(channel_), 0);
        // Keeps TearDown from closing the same channel again if a later round stops early.
        channel_ = nullptr;
    }
}

struct WriteCase {
    int32_t err;
    uint32_t code;
};
const WriteCase kWriteCases[] = {{EBADF, kobu::InvalidFileHandle},
                                 {ENOSPC, kobu::InsufficientDiskspace},
                                 {EIO, kobu::InternalError}};

// Sends 0 to 12: each of the six faults hits an odd number and the even one after it must survive,
// so kept ends as 0, 2, 4 up to 12. In the part-written rounds, the half that reached the file
// must neither surface as a message nor shift the next one.
TEST_F(FileFaults, FailedWriteLosesOnlyThatMessageWithTheLossReported) {
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    OpenChannel();
    Send(0);
    uint32_t seq = 1;
    std::vector<uint32_t> kept = {0};
    for (bool partWritten : {false, true}) {
        for (const WriteCase &c : kWriteCases) {
            Arm(kWrite, c.err, partWritten);
            Send(seq++);
            EXPECT_EQ(gFault.hits, 1);
            EXPECT_EQ(Codes(), (std::set<uint32_t>{c.code, kobu::HostBuffersFull})) << c.err << " " << partWritten;
            kept.push_back(seq);
            Send(seq++);
        }
    }
    ExpectMessages(kept);
}

TEST_F(FileFaults, FailedReadIsReportedAndTheDataIsReadAfterwards) {
    const WriteCase cases[] = {{EBADF, kobu::InvalidFileHandle}, {EIO, kobu::InternalError}};
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    ASSERT_EQ(KOBU_OnEvent(hpid_, KOBU_EVENT_RUNNING), 0);
    OpenChannel();
    uint32_t seq = 0;
    for (const WriteCase &c : cases) {
        Send(seq);
        // Armed after Send, so the fault meets the host's read.
        Arm(kRead, c.err);
        uint8_t got[24];
        int32_t n = 0;
        EXPECT_NE(KOBU_Read(channel_, 24, got, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(Codes(), std::set<uint32_t>{c.code}) << c.err;
        // The failed read must not have moved the channel on: the same message is still there,
        // whole.
        ExpectMessages({seq});
        ++seq;
    }
}

TEST_F(FileFaults, FailedSeekWhenOpeningForRecordingNeverLeavesAFileWithoutItsVersionWord) {
    const WriteCase cases[] = {{EBADF, kobu::InvalidFileHandle}, {EIO, kobu::InternalError}};
    for (const WriteCase &c : cases) {
        Arm(kSeek, c.err);
        EXPECT_EQ(KOBU_Enable(hpid_), -1) << "a file whose end is unknown is not recorded into";
        EXPECT_EQ(Codes().count(c.code), 1u) << c.err;
        EXPECT_EQ(KOBU_IsEnabled(hpid_), 0);
    }
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    ASSERT_EQ(KOBU_OnEvent(hpid_, KOBU_EVENT_RUNNING), 0);
    OpenChannel();
    Send(1);
    Send(2);
    // Reading from the start of the file shows that the two failed enables left nothing in it that
    // garbles later records.
    ExpectMessages({1, 2});
}

TEST_F(FileFaults, FailedSeekToTheEndOfTheFileLeavesTheChannelReadingFromWhereItWas) {
    const WriteCase cases[] = {{EBADF, kobu::InvalidFileHandle}, {EIO, kobu::InternalError}};
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    ASSERT_EQ(KOBU_OnEvent(hpid_, KOBU_EVENT_RUNNING), 0);
    OpenChannel();
    uint32_t seq = 0;
    for (const WriteCase &c : cases) {
        Send(seq++);
        // A flush of an input channel moves it to the end of the file by a seek.
        Arm(kSeek, c.err);
        EXPECT_EQ(KOBU_Flush(channel_), 0);
        EXPECT_EQ(gFault.hits, 1);
        EXPECT_EQ(Codes().count(c.code), 1u) << c.err;
        // Whatever it kept, the channel still reads whole, intact messages.
        Send(seq);
        uint8_t got[24];
        int32_t n = 0;
        std::vector<uint8_t> last;
        while (KOBU_Read(channel_, 24, got, &n) == 0) last.assign(got, got + 24);
        // Only the newest message is pinned; an older one may or may not come first. If nothing
        // was read, last is empty and this fails.
        EXPECT_EQ(last, Body(seq));
        ++seq;
    }
}

TEST_F(FileFaults, FailedCloseIsReportedTwiceAndTheFileOpensAgain) {
    const WriteCase cases[] = {{EBADF, kobu::InvalidFileHandle}, {EIO, kobu::InternalError}};
    uint32_t seq = 0;
    std::vector<uint32_t> recorded;
    for (const WriteCase &c : cases) {
        // Append mode keeps the first round's message, so the final playback finds both 0 and 1 in
        // one file.
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path_.c_str(), -1, 0, 1), 0);  // append
        ASSERT_EQ(KOBU_Enable(hpid_), 0);
        Send(seq);
        recorded.push_back(seq++);
        Arm(kClose, c.err);
        EXPECT_EQ(KOBU_Disable(hpid_), 0);
        EXPECT_EQ(gFault.hits, 1);
        // For EBADF the set holds two codes; for EIO the mapped code is InternalError itself, so
        // both reports collapse into one entry.
        EXPECT_EQ(Codes(), (std::set<uint32_t>{c.code, kobu::InternalError})) << c.err;
    }
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path_.c_str(), -1, 0, 0), 0);  // play back what was recorded
    ASSERT_EQ(KOBU_Enable(hpid_), 0);
    OpenChannel();
    ExpectMessages(recorded);
}

}  // namespace
