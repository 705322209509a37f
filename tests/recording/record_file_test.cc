// The record file: its bytes on disk, open modes, the version word, the
// configuration rules, the erase calls and the mapping of file errors.
#include "recording/record_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "control/config.h"
#include "control/errors.h"
#include "kobu.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"
#include "recording/record_bytes.h"

namespace kobu {
namespace {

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

class RecordFile : public ::testing::Test {
protected:
    void SetUp() override {
        KOBU_SetAlertHandler(QuietAlert, nullptr);
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/kobu-record-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        UsePath(File("logfile.kob"));
    }
    void TearDown() override {
        // The real platform comes back before the close: a test may end with a failing closeFile
        // in place, and the descriptor would then stay open. The directory goes last, once nothing
        // holds the file.
        gPlatform = kDefaultPlatform;
        if (IsRecordFileOpen()) CloseRecordFile();
        fs::remove_all(dir_);
    }

    std::string File(const char *name) const { return (fs::path(dir_) / name).string(); }
    // Writes straight into the global buffer instead of calling KOBU_SetLogFileConfig, so size and
    // modes stay as they are and no enabled check applies.
    static void UsePath(const std::string &path) { snprintf(logfile, sizeof logfile, "%s", path.c_str()); }


    std::string dir_;
};

TEST_F(RecordFile, RecordingWritesVersionWordThenMessagesBackToBack) {
    int32_t handle = OpenRecordFile();
    ASSERT_GE(handle, 0);
    EXPECT_EQ(recordHandle, handle);
    EXPECT_TRUE(IsRecordFileOpen());
    EXPECT_EQ(OpenRecordFile(), 0);  // already open: nothing done

    Bytes m1 = Message(11, 1, 0x20, 0xAB), m2 = Message(8, 0x0102, 0x30405060, 0);
    EXPECT_EQ(Write(m1), 11);
    EXPECT_EQ(Write(m2), 8);
    EXPECT_EQ(CloseRecordFile(), 0);
    EXPECT_EQ(recordHandle, -2);
    EXPECT_FALSE(IsRecordFileOpen());

    // Numbers go to disk low byte first: the ID 0x0102 becomes 2, 1 and the address 0x30405060
    // becomes 0x60, 0x50, 0x40, 0x30. A count includes the 8-byte header, so 11 leaves three fill
    // bytes and 8 leaves none.
    EXPECT_EQ(Contents(logfile), (Bytes{2, 0, 0, 0,                                  // version word
                                        11, 0, 1, 0, 0x20, 0, 0, 0, 0xAB, 0xAB, 0xAB,  // m1
                                        8, 0, 2, 1, 0x60, 0x50, 0x40, 0x30}));         // m2
    EXPECT_TRUE(DrainErrorCodes().empty());
}

TEST_F(RecordFile, AppendKeepsContentAndTruncateStartsAfresh) {
    Bytes m1 = Message(9, 1, 2, 1), m2 = Message(10, 1, 2, 2);
    Put(logfile, Cat({kVersionWord, m1}));

    fileOpenMode = 1;
    ASSERT_GE(OpenRecordFile(), 0);
    EXPECT_EQ(Write(m2), 10);
    CloseRecordFile();
    EXPECT_EQ(Contents(logfile), Cat({kVersionWord, m1, m2}));  // no second version word

    for (uint32_t mode : {2u, 7u}) {  // every recording mode but append truncates
        SCOPED_TRACE(mode);
        fileOpenMode = mode;
        ASSERT_GE(OpenRecordFile(), 0);
        CloseRecordFile();
        EXPECT_EQ(Contents(logfile), kVersionWord);
    }
}

TEST_F(RecordFile, AppendIntoEmptyOrMissingFileWritesTheVersionWord) {
    fileOpenMode = 1;
    // SetUp made the directory but no file, so this append open has to create it.
    ASSERT_GE(OpenRecordFile(), 0);
    CloseRecordFile();
    EXPECT_EQ(Contents(logfile), kVersionWord);
}

TEST_F(RecordFile, MemoryModeOpensNothing) {
    bufferingMode = 1;
    // 0 is also what an open returns when the file is open already, so the checks on recordHandle
    // and on the missing file are what show that nothing was opened.
    EXPECT_EQ(OpenRecordFile(), 0);
    EXPECT_EQ(OpenRecordFileForReading(), -2);
    EXPECT_EQ(recordHandle, -2);
    EXPECT_FALSE(fs::exists(logfile));
}

// The header read: 0 for an empty file, -2 for a short one, and the value of
// the word tested only by the first complete read since load.
TEST_F(RecordFile, VersionWordIsTestedOnlyAtTheFirstCompleteRead) {
    // The order of the rows matters, because the pending check is shared state. The first two rows
    // never deliver four bytes and leave it pending; the third uses it up, which is why the same
    // word 7 passes in the fourth. A complete header read earlier in the process would break the
    // third row.
    struct Case {
        Bytes content;
        int32_t result;
    } cases[] = {
        {{}, 0},                 // empty file
        {{2, 0, 0}, -2},         // ends inside the word
        {{7, 0, 0, 0}, -3},      // the first complete read refuses 7 ...
        {{7, 0, 0, 0, 9}, 4},    // ... later reads accept it
        {{2, 0, 0, 0}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Put(logfile, c.content);
        int32_t handle = OpenRecordFileForReading();
        ASSERT_GE(handle, 0);
        EXPECT_EQ(ReadRecordHeader(handle), c.result);
        EXPECT_EQ(CloseFileHandle(handle), 0);
    }
    EXPECT_EQ(versionCheckPending, 0);
    EXPECT_TRUE(DrainErrorCodes().empty());
}

TEST_F(RecordFile, ReadingHandleReadsTheRecordingAsItGrows) {
    ASSERT_GE(OpenRecordFile(), 0);
    int32_t reader = OpenRecordFileForReading();
    ASSERT_GE(reader, 0);
    EXPECT_EQ(ReadRecordHeader(reader), 4);
    uint8_t buffer[16];
    // The reader now stands at offset 4, the end of the file. That reads as 0, not as an error, so
    // a caller can simply try again later.
    EXPECT_EQ(ReadFileHandle(reader, buffer, sizeof buffer), 0);  // no data yet

    Bytes m = Message(12, 1, 5, 0x77);
    ASSERT_EQ(Write(m), 12);
    // The recording is still open, so a written message is visible to readers without a close. The
    // buffer has room for 16 bytes; 12 shows that the read stops at the end of the data.
    ASSERT_EQ(ReadFileHandle(reader, buffer, sizeof buffer), 12);
    EXPECT_EQ(Bytes(buffer, buffer + 12), m);
    // 4 bytes of version word plus the 12-byte message.
    EXPECT_EQ(SeekFileHandle(reader, 0, kSeekEnd), 16);
    EXPECT_EQ(SeekFileHandle(reader, 4, kSeekSet), 4);
    EXPECT_EQ(CloseFileHandle(reader), 0);
    // -2 is the value for "no handle", and closing it counts as success.
    EXPECT_EQ(CloseFileHandle(-2), 0);
}

TEST_F(RecordFile, MissingFileForReadingIsReportedAndGivesMinusTwo) {
    EXPECT_EQ(OpenRecordFileForReading(), -2);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{InvalidLogfilePath});
}

// ---- the error mapping through the platform seam --------------------------

int gErrno = 0;
// Platform calls report failure as a negative errno in their return value, not through errno
// itself. The test picks the error by setting gErrno before the call.
int32_t FailOpen(const char *, int32_t) { return -gErrno; }
int64_t FailRead(int32_t, void *, uint32_t) { return -gErrno; }
int64_t FailWrite(int32_t, const void *, uint32_t) { return -gErrno; }
int64_t FailSeek(int32_t, int64_t, int32_t) { return -gErrno; }
int32_t FailClose(int32_t) { return -gErrno; }

// A failed recording open gives -11 whatever the cause, while a reading open tells a missing file
// (-2) from other failures (-1). The cause itself is found in the queued error code.
TEST_F(RecordFile, FileErrorsMapOntoErrorCodes) {
    struct Case {
        const char *operation;
        int err;
        uint32_t code;
        int32_t result;
    } cases[] = {
        {"open", ENOENT, InvalidLogfilePath, -11},
        {"open", EMFILE, InsufficientFileHandles, -11},
        {"open", EACCES, InternalError, -11},
        {"open for reading", ENOENT, InvalidLogfilePath, -2},
        {"open for reading", EMFILE, InsufficientFileHandles, -1},
        {"open for reading", EACCES, InternalError, -1},
        {"write", EBADF, InvalidFileHandle, -1},
        {"write", ENOSPC, InsufficientDiskspace, -1},
        {"write", EIO, InternalError, -1},
        {"read", EBADF, InvalidFileHandle, -1},
        {"read", EIO, InternalError, -1},
        {"seek", EBADF, InvalidFileHandle, -1},
        {"seek", EINVAL, InternalError, -1},
        {"close", EBADF, InvalidFileHandle, -1},
        {"close", EIO, InternalError, -1},
    };
    // Handle 5 is a made-up number that the stubs ignore. The write runs with recordHandle at -2,
    // and its ENOSPC row still expects the disk space code, so a closed handle must reach the
    // platform call.
    const std::vector<std::pair<std::string, std::function<int32_t()>>> operations = {
        {"open", [] { return OpenRecordFile(); }},
        {"open for reading", [] { return OpenRecordFileForReading(); }},
        {"write", [] { return WriteRecordFile("abcd", 4); }},
        {"read", [] { char b[4]; return ReadFileHandle(5, b, 4); }},
        {"seek", [] { return SeekFileHandle(5, 0, kSeekEnd); }},
        {"close", [] { return CloseFileHandle(5); }},
    };
    // The five file calls are replaced together, so no operation, nor any cleanup it does, can
    // touch a real descriptor that happens to be number 5.
    gPlatform.openFile = FailOpen;
    gPlatform.readFile = FailRead;
    gPlatform.writeFile = FailWrite;
    gPlatform.seekFile = FailSeek;
    gPlatform.closeFile = FailClose;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + strerror(c.err));
        gErrno = c.err;
        // No row expects 0, so a row whose operation name matches nothing in the list fails
        // instead of passing unnoticed.
        int32_t result = 0;
        for (const auto &op : operations) {
            if (op.first == c.operation) result = op.second();
        }
        EXPECT_EQ(result, c.result);
        // Draining also empties the queue, so a code from one row cannot show up in the next.
        EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{c.code});
        EXPECT_EQ(recordHandle, -2);
    }
}

TEST_F(RecordFile, FailedCloseOfTheRecordingIsReportedTwiceAndStillCloses) {
    ASSERT_GE(OpenRecordFile(), 0);
    // CloseRecordFile resets recordHandle even when the close fails, and the stub leaves the
    // descriptor open. This copy lets the test close it for real at the end.
    int32_t fd = recordHandle;
    gPlatform.closeFile = FailClose;
    gErrno = EBADF;
    EXPECT_EQ(CloseRecordFile(), -1);
    EXPECT_EQ(recordHandle, -2);
    // Oldest first: the mapped EBADF, then a second, general report for the failed close of the
    // recording.
    EXPECT_EQ(DrainErrorCodes(), (std::vector<uint32_t>{InvalidFileHandle, InternalError}));
    gPlatform.closeFile = kDefaultPlatform.closeFile;
    kDefaultPlatform.closeFile(fd);
}

TEST_F(RecordFile, UnwritableVersionWordClosesTheNewFile) {
    int32_t opened = -1;
    static int32_t *openedSlot;
    static int closes;
    openedSlot = &opened;
    closes = 0;
    gPlatform.openFile = [](const char *path, int32_t mode) {
        return *openedSlot = kDefaultPlatform.openFile(path, mode);
    };
    gPlatform.writeFile = FailWrite;
    gPlatform.closeFile = [](int32_t fd) {
        ++closes;
        return kDefaultPlatform.closeFile(fd);
    };
    gErrno = ENOSPC;
    // -7 means the file was opened but could not be prepared, as opposed to -11 for an open that
    // failed.
    EXPECT_EQ(OpenRecordFile(), -7);
    // opened started at -1, so this proves that a real descriptor existed; the single close below
    // then shows that it was neither leaked nor closed twice.
    EXPECT_GE(opened, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(recordHandle, -2);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{InsufficientDiskspace});
}

// A platform write may take fewer bytes than asked; the rest is written by
// further calls, so every message lands whole and in order.
TEST_F(RecordFile, ShortWritesAreContinuedUntilTheWholeMessageIsWritten) {
    ASSERT_GE(OpenRecordFile(), 0);
    static int calls;
    calls = 0;
    gPlatform.writeFile = [](int32_t fd, const void *bytes, uint32_t n) -> int64_t {
        ++calls;
        return kDefaultPlatform.writeFile(fd, bytes, n < 3 ? n : 3);
    };
    Bytes m1 = Message(11, 1, 0x20, 0xAB), m2 = Message(8, 2, 0x30, 0);
    EXPECT_EQ(Write(m1), 11);
    EXPECT_EQ(Write(m2), 8);
    // At 3 bytes a call, 11 bytes take 3+3+3+2 and 8 bytes take 3+3+2.
    EXPECT_EQ(calls, 4 + 3);
    CloseRecordFile();
    EXPECT_EQ(Contents(logfile), Cat({kVersionWord, m1, m2}));
    EXPECT_TRUE(DrainErrorCodes().empty());
}

// A failure after part of the bytes is reported as mapped and gives -1: the
// part that reached the file is cut off again, so the next message starts
// where this one did; a platform write that makes no progress ends the loop.
TEST_F(RecordFile, WriteFailingPartWayTakesThePartBackOut) {
    static int calls;
    static int64_t truncatedTo;
    struct Case {
        int64_t second;  // result of the second platform write
        std::vector<uint32_t> codes;
    } cases[] = {
        {-ENOSPC, {InsufficientDiskspace}},
        {-EIO, {InternalError}},
        {0, {}},
    };
    static int64_t second;
    // No file is open here; the seek and truncate are simulated. The first write takes 4 of the 10
    // bytes and the position then reads 104, so the message began at 104 - 4 = 100, the length the
    // file must be cut back to.
    gPlatform.seekFile = [](int32_t, int64_t offset, int32_t origin) -> int64_t {
        return origin == kSeekCurrent ? 104 : offset;  // the part ends the file at 104
    };
    gPlatform.truncateFile = [](int32_t, int64_t length) -> int32_t {
        truncatedTo = length;
        return 0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.second);
        calls = 0;
        // Reset for each row, or the 100 left by the previous one would satisfy the check even if
        // no truncation happened.
        truncatedTo = -1;
        second = c.second;
        gPlatform.writeFile = [](int32_t, const void *, uint32_t n) -> int64_t {
            if (++calls == 1) return n < 4 ? n : 4;
            if (calls > 5) return -EFAULT;  // would only come from a runaway loop
            return second;
        };
        EXPECT_EQ(WriteRecordFile("0123456789", 10), -1);
        // One partial write and one failing or empty one: neither an error nor a 0 is retried. The
        // 0 row still returns -1 but queues no code, there being no errno to map.
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(truncatedTo, 100);
        EXPECT_EQ(DrainErrorCodes(), c.codes);
    }
}

TEST_F(RecordFile, WritingWhileClosedIsABadHandle) {
    EXPECT_EQ(Write(Message(8, 1, 2, 0)), -1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{InvalidFileHandle});
}

// ---- configuration ---------------------------------------------------------

struct Config {
    std::string path;
    int32_t size;
    uint32_t fullMode;
    uint32_t openMode;
    bool operator==(const Config &) const = default;
};

Config Stored() {
    const char *path = nullptr;
    Config c{};
    EXPECT_EQ(KOBU_GetLogFileConfig(nullptr, &path, &c.size, &c.fullMode, &c.openMode), 0);
    // Both sides are char pointers, so this compares addresses, not text.
    EXPECT_EQ(path, logfile);  // the stored text itself
    // Copying the text makes the result a snapshot that later changes to logfile do not alter.
    c.path = path;
    return c;
}

TEST_F(RecordFile, PathOf259CharactersIsStoredAnd260IsRefused) {
    std::string fits(259, 'p');
    EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, fits.c_str(), 5, 1, 1), 0);
    EXPECT_EQ(Stored(), (Config{fits, 5, 1, 1}));

    std::string tooLong(260, 'q');
    // Size and modes differ from the stored ones too, so a refusal that had stored part of them
    // would be noticed.
    EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, tooLong.c_str(), 6, 0, 2), -1);
    EXPECT_EQ(Stored(), (Config{fits, 5, 1, 1}));
}

TEST_F(RecordFile, OnlyAChangeOfPathSizeOrOpenModeIsStored) {
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, "/tmp/a.kob", 10, 0, 2), 0);
    const Config base{"/tmp/a.kob", 10, 0, 2};
    struct Case {
        const char *path;
        int32_t size;
        uint32_t fullMode;
        uint32_t openMode;
        Config after;
    } cases[] = {
        {"/tmp/a.kob", 10, 1, 2, base},                    // fileFullMode alone
        {nullptr, 11, 1, 1, base},                         // no path
        {"", 11, 1, 1, base},                              // empty path
        {"/tmp/a.kob", 11, 1, 2, {"/tmp/a.kob", 11, 1, 2}},  // size
        {"/tmp/a.kob", 10, 1, 1, {"/tmp/a.kob", 10, 1, 1}},  // open mode
        {"/tmp/b.kob", 10, 1, 2, {"/tmp/b.kob", 10, 1, 2}},  // path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        // This reset obeys the rule under test. It works because a row that stores something
        // changes path, size or open mode, so going back to the base is a change as well and
        // brings fullMode back to 0.
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, "/tmp/a.kob", 10, 0, 2), 0);
        EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, c.path, c.size, c.fullMode, c.openMode), 0);
        EXPECT_EQ(Stored(), c.after);
    }
    // The second export behaves the same.
    EXPECT_EQ(_KOBU_ConfigureLogFile(nullptr, "/tmp/c.kob", 3, 0, 0), 0);
    EXPECT_EQ(Stored(), (Config{"/tmp/c.kob", 3, 0, 0}));
    // Null out-pointers are skipped.
    EXPECT_EQ(KOBU_GetLogFileConfig(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(RecordFile, ConfigurationIsRefusedWhileEnabled) {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    ASSERT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    UsePath(File("logfile.kob"));
    // Drops whatever KOBU_Init queued, since the lists compared below must match exactly.
    DrainErrorCodes();
    uint32_t p = ProcIdOf(hpid);

    // This processor has no instance: it counts as not enabled, even while another one is.
    EnabledCount = 1;
    // With no processor named, a nonzero EnabledCount is enough for a refusal.
    EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, "/tmp/x.kob", 1, 0, 2), -1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{MustBeDisabled});
    EXPECT_EQ(KOBU_SetLogFileConfig(hpid, "/tmp/x.kob", 1, 0, 2), 0);
    EXPECT_EQ(Stored().path, "/tmp/x.kob");

    ProcInstance inst{};
    // The table keeps the address, which is why setting inst.Enabled afterwards takes effect. inst
    // lives on the stack, so the entry is cleared before KOBU_Quit and the end of the test.
    StoreInstance(p, &inst);
    inst.Enabled = 1;
    EXPECT_EQ(KOBU_SetLogFileConfig(hpid, "/tmp/y.kob", 2, 0, 2), -1);
    EXPECT_EQ(DrainErrorCodes(), std::vector<uint32_t>{MustBeDisabled});
    inst.Enabled = 0;
    EnabledCount = 0;
    EXPECT_EQ(KOBU_SetLogFileConfig(hpid, "/tmp/y.kob", 2, 0, 2), 0);
    EXPECT_EQ(Stored().path, "/tmp/y.kob");
    StoreInstance(p, nullptr);
    KOBU_Quit(hpid);
}

// Open mode 3 configures the trace (name, mask, enable) even while enabled,
// leaves the record file configuration alone, and is traced like every call.
TEST_F(RecordFile, OpenModeThreeConfiguresOnlyTheTrace) {
    ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, logfile, 4, 0, 2), 0);
    const Config before = Stored();
    EnabledCount = 1;
    std::string tracePath = File("trace.txt");

    // In mode 3 the arguments change meaning: the path names the trace file, the size is the mask
    // and the full mode is the enable flag. Hence 0 and 1 here give mask 0 and tracing on.
    EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, tracePath.c_str(), 0, 1, 3), 0);
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(KOBU_traceGetMask(), 0u);
    EXPECT_EQ(KOBU_traceGetEnable(), 1);
    char name[300];
    uint32_t length = sizeof name;
    KOBU_traceGetName(name, &length);
    EXPECT_EQ(std::string(name, length), tracePath);

    // A refused call is traced as well, with its result.
    EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, "/tmp/z.kob", 1, 0, 2), -1);
    // Mode 3 with an empty name keeps the trace file name; flag 0 disables.
    EXPECT_EQ(KOBU_SetLogFileConfig(nullptr, "", -1, 0, 3), 0);
    // The size of -1, taken as unsigned, sets all 32 mask bits.
    EXPECT_EQ(KOBU_traceGetMask(), 0xFFFFFFFFu);
    EXPECT_EQ(KOBU_traceGetEnable(), 0);
    // The length is both input and output: buffer size going in, name length coming out. The
    // earlier call overwrote it, so it is set again.
    length = sizeof name;
    KOBU_traceGetName(name, &length);
    EXPECT_EQ(std::string(name, length), tracePath);
    EXPECT_EQ(Stored(), before);

    std::string trace(reinterpret_cast<const char *>(Contents(tracePath).data()), Contents(tracePath).size());
    // Tracing was switched on by this very call, so its line is written after the new settings
    // apply, and even with mask 0. The match is exact, including the double space and the space
    // before the newline.
    EXPECT_NE(trace.find("logfile:" + tracePath + " size:0  fileFullMode:1 fileOpenMode:3 Returned:0x0 \n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("logfile:/tmp/z.kob size:1  fileFullMode:0 fileOpenMode:2 Returned:0xffffffff \n"),
              std::string::npos)
        << trace;
}

// ---- erasing ----------------------------------------------------------------

TEST_F(RecordFile, EraseReopensTheOpenRecording) {
    Bytes m = Message(9, 1, 2, 3);
    struct Case {
        uint32_t openMode;
        Bytes after;
    } cases[] = {{1, Cat({kVersionWord, m})}, {2, kVersionWord}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.openMode);
        fileOpenMode = c.openMode;
        ASSERT_GE(OpenRecordFile(), 0);
        ASSERT_EQ(Write(m), 9);
        // Erasing closes the file and opens it again in the mode in force: append keeps the
        // message, mode 2 truncates down to the version word.
        EXPECT_EQ(KOBU_Erase(), 0);
        EXPECT_TRUE(IsRecordFileOpen());
        CloseRecordFile();
        EXPECT_EQ(Contents(logfile), c.after);
        fs::remove(logfile);
    }
}

TEST_F(RecordFile, EraseLeavesAClosedRecordingAloneButEraseLogFileOpensIt) {
    Put(logfile, Cat({kVersionWord, Message(9, 1, 2, 3)}));
    EXPECT_EQ(KOBU_Erase(), 0);
    EXPECT_FALSE(IsRecordFileOpen());
    // Untouched: 4 bytes of version word plus the 9-byte message.
    EXPECT_EQ(Contents(logfile).size(), 13u);

    EXPECT_EQ(KOBU_EraseLogFile(), 0);
    EXPECT_TRUE(IsRecordFileOpen());
    // The test sets no fileOpenMode, so this result depends on the mode in force being a
    // truncating one; in append mode the message would survive.
    EXPECT_EQ(Contents(logfile), kVersionWord);
    EXPECT_EQ(KOBU_EraseLogFile(), 0);  // open: closed and opened again
    EXPECT_TRUE(IsRecordFileOpen());
    EXPECT_EQ(Contents(logfile), kVersionWord);

    EXPECT_EQ(KOBU_Record(), -10);
}

}  // namespace
}  // namespace kobu
