// The record file met in states other sessions leave it in: a recording cut
// short inside a message (append cuts the unfinished tail), a file another
// process is recording into (the recording handle's exclusive lock), and a
// FIFO or other file whose open would block (reading opens never block).
#include "recording/record_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/config.h"
#include "control/errors.h"
#include "kobu.h"
#include "platform/platform.h"
#include "protocol/byte_order.h"
#include "recording/record_bytes.h"
#include "reliability/record_child.h"

namespace kobu {
namespace {

using record_child::Child;
using record_child::RunChild;
using record_child::StartChild;
using record_bytes::Bytes;
namespace fs = std::filesystem;

using record_bytes::Cat;
using record_bytes::Contents;
using record_bytes::DrainErrorCodes;
using record_bytes::kVersionWord;
using record_bytes::Message;
using record_bytes::Put;
using record_bytes::QuietAlert;
using record_bytes::Write;

Bytes Head(const Bytes &bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

class RecordFileSharing : public ::testing::Test {
protected:
    void SetUp() override {
        KOBU_SetAlertHandler(QuietAlert, nullptr);
        char pattern[] = "/tmp/kobu-sharing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (fs::path(dir_) / "logfile.kob").string();
        snprintf(logfile, sizeof logfile, "%s", path_.c_str());
    }
    void TearDown() override {
        gPlatform = kDefaultPlatform;
        if (IsRecordFileOpen()) CloseRecordFile();
        fs::remove_all(dir_);
    }


    std::string dir_;
    std::string path_;
};

// ---- appending after a tail cut short -------------------------------------

const Bytes m1 = Message(11, 1, 0x20, 0xA1);
const Bytes m2 = Message(14, 1, 0x20, 0xA2);
const Bytes m3 = Message(9, 1, 0x20, 0xA3);
const Bytes damaged = Message(5, 1, 0x20, 0xDD);  // a count below the header's size

// Each file left by an earlier session, and the file after an appending open
// and one message appended.
TEST_F(RecordFileSharing, AppendCutsAnUnfinishedLastMessageFirst) {
    struct Case {
        const char *name;
        Bytes before;
        Bytes after;
    } cases[] = {
        {"header cut short", Cat({kVersionWord, m1, Head(m2, 5)}), Cat({kVersionWord, m1, m3})},
        {"payload cut short", Cat({kVersionWord, m1, Head(m2, 10)}), Cat({kVersionWord, m1, m3})},
        {"one byte of a header", Cat({kVersionWord, m1, Head(m2, 1)}), Cat({kVersionWord, m1, m3})},
        {"only a part message", Cat({kVersionWord, Head(m2, 13)}), Cat({kVersionWord, m3})},
        {"version word cut short", Bytes{2, 0}, Cat({kVersionWord, m3})},
        {"whole messages", Cat({kVersionWord, m1, m2}), Cat({kVersionWord, m1, m2, m3})},
        {"version word only", kVersionWord, Cat({kVersionWord, m3})},
        // Not a tail cut short: damage or another format is left as it is.
        {"damaged count", Cat({kVersionWord, m1, damaged, m2}), Cat({kVersionWord, m1, damaged, m2, m3})},
        {"other version", Cat({Bytes{7, 0, 0, 0}, Head(m2, 5)}), Cat({Bytes{7, 0, 0, 0}, Head(m2, 5), m3})},
    };
    fileOpenMode = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Put(path_, c.before);
        ASSERT_GE(OpenRecordFile(), 0);
        EXPECT_EQ(Write(m3), 9);
        CloseRecordFile();
        EXPECT_EQ(Contents(path_), c.after);
    }
    EXPECT_TRUE(DrainErrorCodes().empty());
}

// Files longer than the scan's window, with messages of every size up to
// the largest, and the cut falling after a message larger than the window.
TEST_F(RecordFileSharing, AppendFindsTheCutInALongFile) {
    Bytes whole = kVersionWord;
    for (uint32_t i = 0; i < 3000; ++i) {
        Bytes m = Message(static_cast<uint16_t>(8 + (i * 37) % 90), 1, i, static_cast<uint8_t>(i));
        whole.insert(whole.end(), m.begin(), m.end());
    }
    Bytes big = Message(65535, 1, 0x99, 0xB1);
    whole.insert(whole.end(), big.begin(), big.end());
    fileOpenMode = 1;
    for (size_t tail : {size_t{0}, size_t{7}, size_t{40000}, size_t{65534}}) {
        SCOPED_TRACE(tail);
        Bytes before = whole;
        if (tail != 0) before.insert(before.end(), big.begin(), big.begin() + static_cast<long>(tail));
        Put(path_, before);
        ASSERT_GE(OpenRecordFile(), 0);
        EXPECT_EQ(Write(m3), 9);
        CloseRecordFile();
        EXPECT_EQ(Contents(path_), Cat({whole, m3}));
    }
}

int64_t FailingRead(int32_t, void *, uint32_t) { return -EIO; }

// A file whose framing cannot be read is not recorded into: -7, reported,
// the file as it was.
TEST_F(RecordFileSharing, UnreadableFileIsNotAppendedTo) {
    Bytes before = Cat({kVersionWord, m1, Head(m2, 5)});
    Put(path_, before);
    fileOpenMode = 1;
    gPlatform.readFile = FailingRead;
    EXPECT_EQ(OpenRecordFile(), -7);
    EXPECT_EQ(recordHandle, -2);
    gPlatform = kDefaultPlatform;
    EXPECT_EQ(Contents(path_), before);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{InternalError});
}

// ---- two recorders --------------------------------------------------------

// The child's recording open of the file the parent records into: it must
// fail as an open failure reported as "any other" error, in both modes.
int SecondRecorderIsRefused() {
    for (uint32_t mode : {2u, 1u}) {
        fileOpenMode = mode;
        if (OpenRecordFile() != -11 || recordHandle != -2) return 1;
        if (DrainErrorCodes() != std::vector<uint32_t>{InternalError}) return 2;
    }
    // A reading handle takes no lock.
    int32_t reader = OpenRecordFileForReading();
    if (reader < 0 || ReadRecordHeader(reader) != 4) return 3;
    CloseFileHandle(reader);
    return 0;
}

int SecondRecorderRecords() {
    fileOpenMode = 2;
    if (OpenRecordFile() < 0) return 1;
    return WriteRecordFile(m3.data(), 9) == 9 && CloseRecordFile() == 0 ? 0 : 2;
}

// While this process records (also after one of its reading handles closed,
// which would drop an fcntl lock), another process can neither record into
// the file nor empty it; once the recording is closed it can.
TEST_F(RecordFileSharing, SecondRecorderIsRefusedAndNeverTruncates) {
    for (uint32_t mode : {2u, 1u}) {
        SCOPED_TRACE(mode);
        Child refused = StartChild(SecondRecorderIsRefused);
        Child later = StartChild(SecondRecorderRecords);
        fileOpenMode = mode;
        Put(path_, {});
        ASSERT_GE(OpenRecordFile(), 0);
        ASSERT_EQ(Write(m1), 11);
        int32_t reader = OpenRecordFileForReading();
        ASSERT_GE(reader, 0);
        ASSERT_EQ(CloseFileHandle(reader), 0);
        EXPECT_EQ(RunChild(refused), 0);
        ASSERT_EQ(Write(m2), 14);
        ASSERT_EQ(CloseRecordFile(), 0);
        EXPECT_EQ(Contents(path_), Cat({kVersionWord, m1, m2}));
        EXPECT_EQ(RunChild(later), 0);
        EXPECT_EQ(Contents(path_), Cat({kVersionWord, m3}));
    }
    EXPECT_TRUE(DrainErrorCodes().empty());
}

// ---- files whose open would block -----------------------------------------

int OpenFifoForPlayback() {
    int32_t reader = OpenRecordFileForReading();
    if (reader < 0) return 1;
    int32_t header = ReadRecordHeader(reader);  // no writer: the FIFO reads as empty
    CloseFileHandle(reader);
    return header == 0 ? 0 : 2;
}

// A FIFO without a writer: the reading open returns at once and the file
// reads as empty (run in a child, whose alarm ends it should it block).
TEST_F(RecordFileSharing, ReadingOpenOfAFifoDoesNotBlock) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    Child child = StartChild(OpenFifoForPlayback);
    EXPECT_EQ(RunChild(child), 0);
}

// The reading handle blocks again once open: a FIFO with a writer delivers
// what is written after the open, not EAGAIN.
TEST_F(RecordFileSharing, ReadingHandleOfAFifoBlocksOnceOpen) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    int writer = open(path_.c_str(), O_RDWR);  // a writer that does not block its own open
    ASSERT_GE(writer, 0);
    int32_t reader = OpenRecordFileForReading();
    ASSERT_GE(reader, 0);
    EXPECT_EQ(fcntl(reader, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(write(writer, kVersionWord.data(), 4), 4);
    EXPECT_EQ(ReadRecordHeader(reader), 4);
    CloseFileHandle(reader);
    close(writer);
}

}  // namespace
}  // namespace kobu
