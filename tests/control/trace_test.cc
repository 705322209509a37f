// Trace facility: line formats byte for byte (fixed clock, captured stream),
// dumps, mask semantics, the exported operations and settings shared with a
// child process.
#include "control/trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/shared_settings.h"

namespace kobu {
namespace {

// ---- captured trace stream and a fixed clock -------------------------------

int gStreamToken;              // its address is the captured stream
std::string gCaptured;         // everything written since the last open
std::string gOpenedPath;       // path of the last open
std::string gTextAtClose;      // gCaptured when the stream was closed
// gOpenCount leaves failed opens out. gClockReads shows whether a time prefix was prepared, so
// zero means a record was dropped before any formatting.
int gOpenCount, gCloseCount, gClockReads;
bool gOpenFails;
// Year, month, day, hour, minute, second, millisecond. kPrefix is this same moment written out, so
// the two must change together.
PlatformTime gNow = {2026, 3, 7, 9, 5, 4, 42};
constexpr char kPrefix[] = "03/07/26 09:05:04.042 - ";

// Clearing the capture makes an open behave like one that truncates its file. The failure check
// comes first, so a refused open leaves count, path and captured text as they were.
void *CaptureOpen(const char *path) {
    if (gOpenFails) return nullptr;
    ++gOpenCount;
    gOpenedPath = path;
    gCaptured.clear();
    return &gStreamToken;
}
// Takes exactly n bytes and looks for no terminating zero, so a wrong length from the writer shows
// up as missing or extra text.
void CaptureWrite(void *stream, const char *text, size_t n) {
    EXPECT_EQ(stream, &gStreamToken);
    gCaptured.append(text, n);
}
// The snapshot lets a test prove that the closing record was written before the stream was closed;
// gCaptured alone could not show that order.
void CaptureClose(void *stream) {
    EXPECT_EQ(stream, &gStreamToken);
    ++gCloseCount;
    gTextAtClose = gCaptured;
}
void FixedClock(PlatformTime *out) {
    ++gClockReads;
    *out = gNow;
}

// The process id keeps test runs that overlap from sharing settings. A forked child has another
// id, so a test must build the name before fork() and let the child use that copy.
std::string PrivateSegmentName() { return "/kobu-trace-test-" + std::to_string(getpid()); }

// Lower-case hex without leading zeros, the form the trace lines use for addresses. Stack
// addresses change from run to run, so expected lines are built with this at run time.
std::string Hex(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

// The length goes in as the buffer's capacity and comes back as the number of bytes copied. No
// zero ends the copy, so the string must be built from that length.
std::string TraceName() {
    char buffer[kTracePathSize];
    uint32_t length = sizeof buffer;
    KOBU_traceGetName(buffer, &length);
    return std::string(buffer, length);
}

// Gives each test its own settings segment, a captured stream and a fixed clock. Tests rely on
// starting with tracing off, the initial mask with all bits set and the default file name.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        gCaptured.clear();
        gOpenedPath.clear();
        gTextAtClose.clear();
        gOpenCount = gCloseCount = gClockReads = 0;
        gOpenFails = false;
        gNow = {2026, 3, 7, 9, 5, 4, 42};
        AttachTraceSettings(PrivateSegmentName().c_str());
        gPlatform.openText = CaptureOpen;
        gPlatform.writeText = CaptureWrite;
        gPlatform.closeText = CaptureClose;
        gPlatform.localTime = FixedClock;
    }
    void TearDown() override {
        // Disabling comes first, while the capture functions are still installed: the open stream
        // is the address of gStreamToken, which the default close function must never receive.
        KOBU_traceSetEnable(0);
        DetachTraceSettings();
        gPlatform = kDefaultPlatform;
    }
    // Tracing on with every kind passing; the capture starts empty.
    void EnableAll() {
        // The mask has to be cleared before enabling, because the initial one suppresses every
        // kind. Enabling then writes its own line, which is why the capture is emptied afterwards.
        KOBU_traceSetMask(0);
        // A failed ASSERT here leaves only this helper; the calling test would carry on.
        ASSERT_EQ(KOBU_traceSetEnable(1), 1);
        gCaptured.clear();
    }
    // Hands the record straight to WriteTraceRecord instead of going through Trace(), and returns
    // the text of that one record, prefix included.
    std::string Written(const TraceRecord &record) {
        gCaptured.clear();
        WriteTraceRecord(&record);
        return gCaptured;
    }
};

// A full 64-bit address that is never dereferenced.
const uintptr_t kHandle = 0x7ffe12345678u;
// Differs from kHandle, so a line that swapped two address arguments would not match.
const uintptr_t kOther = 0x7f00aa00cc00u;

TEST_F(TraceTest, EveryKindWritesItsLine) {
    EnableAll();
    // The four values cover a leading zero and digits above 9, so padding and lower case both show
    // in the dumps.
    unsigned char bytes[4] = {0x01, 0x02, 0xab, 0xff};
    const char *board = "Board-7";
    const char *logfile = "rec.kob";
    uintptr_t buf = TracePointer(bytes);
    std::string b = Hex(bytes);
    struct Case {
        TraceRecord record;
        std::string line;
    };
    // The same argument prints differently by field: TraceNumber(-1) gives 0xffffffff after
    // "Returned:" but -1 after "BytesRead:". Dumps follow the actual count, so a read that asked
    // for 8 bytes and got 3 shows 01 02 ab. A kind without a line of its own prints as a signed
    // decimal, which turns 0x80000000 into -2147483648.
    const std::vector<Case> cases = {
        {{KOBU_TRACE_TRACEENABLE, {}}, "KOBU_traceEnable: 0x0\n"},
        {{KOBU_TRACE_TRACEDISABLE, {}}, "KOBU_traceDisable\n"},
        {{KOBU_TRACE_TRACESETMASK, {}}, "KOBU_traceSetMask: 0x0\n"},
        {{KOBU_TRACE_INIT, {TracePointer(board), TracePointer("Cpu-9")}}, "KOBU_Init Board:Board-7, CPU:Cpu-9\n"},
        {{KOBU_TRACE_INIT, {0, 0}}, "KOBU_Init Board:(null), CPU:(null)\n"},
        {{KOBU_TRACE_QUIT, {}}, "KOBU_Quit\n"},
        {{KOBU_TRACE_REGISTER, {0}}, "KOBU_Register: pInst: 0x0\n"},
        {{KOBU_TRACE_ENABLE, {kHandle, 3, TraceNumber(-1)}},
         "KOBU_Enable: hpid:0x7ffe12345678 ProcID:3 Returned:0xffffffff \n"},
        {{KOBU_TRACE_DISABLE, {0, 2, 0}}, "KOBU_Disable: hpid:0x0 ProcID:2 Returned:0x0 \n"},
        {{KOBU_TRACE_CHANOPEN, {TracePointer("cio"), 0x20}}, "KOBU_OpenChan: Name:cio  Addr:0x20\n"},
        {{KOBU_TRACE_CHANCLOSE, {0x20, 1}}, "KOBU_CloseChan: Addr:0x20 Type:1\n"},
        {{KOBU_TRACE_READ, {kHandle, 0x21, 8, buf, kOther, 3, 0}},
         "KOBU_Read: id: 0x7ffe12345678 ChanAddr:0x21 NumBytes:8\n\t\tpDisplayBuffer:" + b +
             " pBytesRead:0x7f00aa00cc00 BytesRead:3\n\t\tReturned:0x0 \n\t01 02 ab \n"},
        // A negative count dumps nothing.
        {{KOBU_TRACE_READ, {kHandle, 0x21, 8, buf, kOther, TraceNumber(-1), TraceNumber(-1)}},
         "KOBU_Read: id: 0x7ffe12345678 ChanAddr:0x21 NumBytes:8\n\t\tpDisplayBuffer:" + b +
             " pBytesRead:0x7f00aa00cc00 BytesRead:-1\n\t\tReturned:0xffffffff \n"},
        {{KOBU_TRACE_WRITE, {kHandle, 2, buf, kOther, 0x22, 5}},
         "KOBU_Write: id:0x7ffe12345678 NumBytes:2 \n\t\tDisplayBuffer:" + b +
             " BytesInBuffer:0x7f00aa00cc00\n\t\tChanAddr:0x22 BeforeStatus:5\n\t01 02 \n"},
        {{KOBU_TRACE_WRITE, {kHandle, TraceNumber(-4), buf, 0, 0x22, 0}},
         "KOBU_Write: id:0x7ffe12345678 NumBytes:-4 \n\t\tDisplayBuffer:" + b +
             " BytesInBuffer:0x0\n\t\tChanAddr:0x22 BeforeStatus:0\n"},
        {{KOBU_TRACE_WRITESTATUS, {kHandle, kOther, 12, TraceNumber(-3)}},
         "KOBU_WriteStatus: id:0x7ffe12345678 \n\t\tpBytesInBuffer:0x7f00aa00cc00 BytesInBuffer:12 rc:0xfffffffd\n"},
        {{KOBU_TRACE_FLUSH, {kHandle, 0, 0x22}}, "KOBU_Flush: id:0x7ffe12345678 rc:0x0 ChanAddr:0x22\n"},
        {{KOBU_TRACE_STARTMSG, {40, 0, 1, kOther}},
         "KOBU_Start_Message: msize:40 tok:0x0 ProcID: 0x1 rtoken: 0x7f00aa00cc00 \n"},
        {{KOBU_TRACE_DATARCVD, {buf, 4, kOther, 1}},
         "KOBU_Data_Received: pBuf:" + b + " num_bytes:4 tok: 0x7f00aa00cc00 ProcID: 0x1\n\t01 02 ab ff \n"},
        {{KOBU_TRACE_ENDMSG, {0x21, 0x10}}, "KOBU_EndMsg: ChanAddr:0x21 Count:0x10\n"},
        {{KOBU_TRACE_PROCESSBUF, {buf, 2}}, "KOBU_ProcessBuffer: pBuf:" + b + " bytecount:2 \n\t\trc:0x0\n\t01 02 \n"},
        {{KOBU_TRACE_READREQUEST, {0x23, 0x80001000, 0x40, 0x1234}},
         "ProcessReadRequest: Chan:0x23 TBuffer:0x80001000 bsize:0x40 \n\t\tnotify:0x1234\n"},
        {{KOBU_TRACE_TRG_FLOWCONTROL, {2, 1, TraceNumber(-1)}},
         "TRG_FLOWCONTROL: ProcID: 2, newflow: 1, Returned:0xffffffff \n"},
        {{KOBU_TRACE_EVENT, {0, 0}}, "KOBU_OnEvent:0:OnRunning Returned:0x0\n"},
        {{KOBU_TRACE_EVENT, {1, 0}}, "KOBU_OnEvent:1:OnPgmCompleted Returned:0x0\n"},
        {{KOBU_TRACE_EVENT, {5, TraceNumber(-1)}}, "KOBU_OnEvent:5:OnHalted Returned:0xffffffff\n"},
        {{KOBU_TRACE_EVENT, {6, 0}}, "KOBU_OnEvent:6:NotImplemented Returned:0x0\n"},
        {{KOBU_TRACE_EVENT, {TraceNumber(-1), 0}}, "KOBU_OnEvent:-1:NotImplemented Returned:0x0\n"},
        {{KOBU_TRACE_SETMAINBUFFERCFG, {kHandle, 1024, 4, 1, 0}},
         "KOBU_SetLogFileConfig: hpid:0x7ffe12345678 size:1024 \n\t\tbuffers:4 mode:1 Returned:0x0 \n"},
        {{KOBU_TRACE_SETLOGFILECFG, {kHandle, TracePointer(logfile), 4096, 0, 2, TraceNumber(-1)}},
         "KOBU_SetLogFileConfig: hpid:0x7ffe12345678 logfile:rec.kob size:4096  fileFullMode:0 fileOpenMode:2 "
         "Returned:0xffffffff \n"},
        {{KOBU_TRACE_SETLOGFILECFG, {0, 0, 0, 0, 3, 0}},
         "KOBU_SetLogFileConfig: hpid:0x0 logfile:(null) size:0  fileFullMode:0 fileOpenMode:3 Returned:0x0 \n"},
        {{8, {}}, "Unexpected Trace:8\n"},
        {{KOBU_TRACE_SENDDATA, {}}, "Unexpected Trace:2097152\n"},
        {{0x80000000u, {}}, "Unexpected Trace:-2147483648\n"},
    };
    // The kind is added to the failure message in hex, since the table rows have no names.
    for (const Case &c : cases) EXPECT_EQ(Written(c.record), kPrefix + c.line) << "kind 0x" << std::hex << c.record.kind;
}

// Checks the lines that follow a non-null pInst. The null case, which ends after the first line,
// is in the table of the test above.
TEST_F(TraceTest, RegisterLineNamesTheInstance) {
    EnableAll();
    struct Case {
        uint32_t rrsVer, ProcType, DvrType, Endian;
        const char *board, *cpu;
        std::string tail;
    };
    // The first two rows use numbers that have names, such as ProcType 4 for Ploen. The last uses
    // numbers past the named ones, 7, 3 and 2, and each must print its number followed by Unknown.
    // Null names print as (null).
    const std::vector<Case> cases = {
        {3, 4, 2, 1, "Board-A", "Cpu-B",
         "\t rrsVer: 3 BoardName: Board-A CpuName: Cpu-B\n\tProcType: 4:Ploen DvrType: 2:Nimbo\n\tEndian: 1:Big\n"},
        {0, 0, 1, 0, nullptr, nullptr,
         "\t rrsVer: 0 BoardName: (null) CpuName: (null)\n\tProcType: 0:Zorin DvrType: 1:Wendra\n\tEndian: 0:Little\n"},
        {2, 7, 3, 2, nullptr, "c",
         "\t rrsVer: 2 BoardName: (null) CpuName: c\n\tProcType: 7:Unknown DvrType: 3:Unknown\n\tEndian: 2:Unknown\n"},
    };
    for (const Case &c : cases) {
        ProcInstance inst = {};
        inst.rrsVer = c.rrsVer;
        inst.ProcType = c.ProcType;
        inst.DvrType = c.DvrType;
        inst.Endian = c.Endian;
        inst.BoardName = const_cast<char *>(c.board);
        inst.CpuName = const_cast<char *>(c.cpu);
        // The record carries only the address of inst, so inst must stay alive until Written()
        // returns.
        TraceRecord record = {KOBU_TRACE_REGISTER, {TracePointer(&inst)}};
        EXPECT_EQ(Written(record), kPrefix + ("KOBU_Register: pInst: " + Hex(&inst) + "\n") + c.tail);
    }
}

// The expected text is 2048 characters: 24 of prefix, 16 up to the board name, 2000 of name and 8
// after it. A formatter with a smaller fixed line buffer would cut it short.
TEST_F(TraceTest, LongTextsAreWrittenWhole) {
    EnableAll();
    std::string board(2000, 'b');
    TraceRecord record = {KOBU_TRACE_INIT, {TracePointer(board.c_str()), TracePointer("x")}};
    EXPECT_EQ(Written(record), kPrefix + ("KOBU_Init Board:" + board + ", CPU:x\n"));
}

TEST_F(TraceTest, PrefixCarriesDateTimeAndMilliseconds) {
    EnableAll();
    struct Case {
        PlatformTime time;
        const char *prefix;
    };
    // The month comes first and the year keeps two digits, so 2009 becomes 09. Milliseconds are
    // padded to three digits, so 7 becomes 007, and midnight prints as 00:00:00.
    const Case cases[] = {
        {{2009, 12, 31, 23, 59, 58, 7}, "12/31/09 23:59:58.007 - "},
        {{2030, 1, 2, 0, 0, 0, 999}, "01/02/30 00:00:00.999 - "},
    };
    for (const Case &c : cases) {
        // Later records take this time too; SetUp puts the usual one back, so kPrefix holds again
        // in the next test.
        gNow = c.time;
        EXPECT_EQ(Written({KOBU_TRACE_QUIT, {}}), std::string(c.prefix) + "KOBU_Quit\n");
    }
}

TEST_F(TraceTest, DumpsAreLinesOfSixteenAndAtMostSixtyFourBytes) {
    EnableAll();
    unsigned char bytes[2000];
    // Each byte holds its own offset modulo 256, so a dump shows directly which bytes were read.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i);
    // A full line ends right after its sixteenth byte, while a partial line keeps the space after
    // its last byte.
    const std::string line0 = "\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n";
    const std::string fourLines = line0 + "\t10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n" +
                                  "\t20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f\n" +
                                  "\t30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n";
    struct Case {
        uint32_t count;
        std::string dump;
    };
    // 20 bytes give one full line and a partial line of four. 16 bytes must not start an empty
    // second line. 100 bytes stop after offset 3f, although the heading still prints the full
    // count.
    const Case cases[] = {
        {20, line0 + "\t10 11 12 13 \n"},
        {16, line0},
        {1, "\t00 \n"},
        {100, fourLines},
        {0, ""},
    };
    for (const Case &c : cases) {
        TraceRecord record = {KOBU_TRACE_DATARCVD, {TracePointer(bytes), c.count, 0, 1}};
        std::string head = kPrefix + ("KOBU_Data_Received: pBuf:" + Hex(bytes) + " num_bytes:" +
                                      std::to_string(c.count) + " tok: 0x0 ProcID: 0x1\n");
        EXPECT_EQ(Written(record), head + c.dump) << c.count << " bytes";
    }
    // A buffer handed to processing larger than 1024 bytes still dumps 64.
    TraceRecord big = {KOBU_TRACE_PROCESSBUF, {TracePointer(bytes), 2000}};
    EXPECT_EQ(Written(big), kPrefix + ("KOBU_ProcessBuffer: pBuf:" + Hex(bytes) + " bytecount:2000 \n\t\trc:0x0\n") +
                                fourLines);
    // No address: the line without a dump.
    TraceRecord none = {KOBU_TRACE_DATARCVD, {0, 5, 0, 1}};
    // The count of 5 alone must not start a dump; a null address has nothing to read.
    EXPECT_EQ(Written(none), kPrefix + std::string("KOBU_Data_Received: pBuf:0x0 num_bytes:5 tok: 0x0 ProcID: 0x1\n"));
}

TEST_F(TraceTest, MaskSuppressesKindsBeforeAnythingIsFormatted) {
    // A set bit suppresses its kind, so the initial mask lets nothing through until a process
    // changes it.
    EXPECT_EQ(KOBU_traceGetMask(), 0xFFFFFFFFu);
    // The initial mask: the file is created but nothing goes into it.
    EXPECT_EQ(KOBU_traceSetEnable(1), 1);
    EXPECT_EQ(gOpenCount, 1);
    EXPECT_EQ(gOpenedPath, "KOBUTrace.txt");
    Trace(KOBU_TRACE_QUIT);
    EXPECT_EQ(gCaptured, "");
    // With the clock unread, the mask must have been tested before the prefix was built, so
    // suppressed records cost no formatting.
    EXPECT_EQ(gClockReads, 0);

    // The call returns the mask now in force, and the new mask decides about the call's own
    // record. Going to 0 therefore writes the line, while setting the KOBU_TRACE_TRACESETMASK bit
    // next silences it, even though the mask before it let everything pass.
    EXPECT_EQ(KOBU_traceSetMask(0), 0u);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_traceSetMask: 0x0\n"));
    gCaptured.clear();
    EXPECT_EQ(KOBU_traceSetMask(KOBU_TRACE_TRACESETMASK), KOBU_TRACE_TRACESETMASK);
    EXPECT_EQ(gCaptured, "");
    EXPECT_EQ(KOBU_traceGetMask(), KOBU_TRACE_TRACESETMASK);

    // Only the kinds whose bit is set are suppressed.
    KOBU_traceSetMask(KOBU_TRACE_TRACESETMASK | KOBU_TRACE_INIT);
    Trace(KOBU_TRACE_INIT, TracePointer("b"), TracePointer("c"));
    EXPECT_EQ(gCaptured, "");
    Trace(KOBU_TRACE_QUIT);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_Quit\n"));
}

// The mask a record is tested against follows the settings while the stream
// stays open: another process's change is seen at the next record; after the
// settings are left (or another segment is taken) the next record attaches
// again and obeys that segment's mask, never the old mapping's.
TEST_F(TraceTest, OpenStreamFollowsTheSettingsWhereverTheyMove) {
    EnableAll();
    Trace(KOBU_TRACE_QUIT);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_Quit\n"));
    // Taken before fork() because the name contains the process id; computed in the child it would
    // name a different segment.
    const std::string name = PrivateSegmentName();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AttachTraceSettings(name.c_str());
        KOBU_traceSetMask(KOBU_TRACE_QUIT);
        // _exit ends the child without running exit handlers or returning into the test runner,
        // which would otherwise continue the remaining tests in two processes.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    gCaptured.clear();
    Trace(KOBU_TRACE_QUIT);
    // The parent made no settings call since the fork, so only the shared mask can have silenced
    // this record.
    EXPECT_EQ(gCaptured, "");

    // Left while tracing: the next record attaches afresh (initial mask: nothing written).
    DetachTraceSettings();
    Trace(KOBU_TRACE_QUIT);
    EXPECT_EQ(gCaptured, "");
    // No attach call was made after the detach, so the attachment seen here came from Trace()
    // itself.
    EXPECT_TRUE(TraceSettingsAreShared());
    KOBU_traceSetMask(0);
    gCaptured.clear();
    Trace(KOBU_TRACE_QUIT);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_Quit\n"));

    // Another segment taken while tracing: its mask decides at once.
    const std::string other = PrivateSegmentName() + "-other";
    AttachTraceSettings(other.c_str());
    gCaptured.clear();
    Trace(KOBU_TRACE_QUIT);
    // The mask of 0 belonged to the segment just left. The new segment starts with its initial
    // mask, which suppresses the record although the stream is still open.
    EXPECT_EQ(gCaptured, "");
    KOBU_traceSetMask(0);
    gCaptured.clear();
    Trace(KOBU_TRACE_QUIT);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_Quit\n"));
    // Tracing stops while this segment is still attached; then the fixture's own segment is taken
    // again, so TearDown starts from the usual state.
    KOBU_traceSetEnable(0);
    DetachTraceSettings();
    AttachTraceSettings(PrivateSegmentName().c_str());
}

TEST_F(TraceTest, NothingIsWrittenWithoutAStream) {
    // The cleared mask rules itself out as the reason for the silence, leaving the missing stream
    // as the only cause.
    KOBU_traceSetMask(0);
    EXPECT_EQ(KOBU_traceGetEnable(), 0);
    Trace(KOBU_TRACE_QUIT);
    unsigned char bytes[4] = {};
    // Called directly, since a dump has to check for a stream on its own and not rely on the
    // record writer having done so.
    DumpTraceBytes(bytes, sizeof bytes);
    EXPECT_EQ(gCaptured, "");
    EXPECT_EQ(gClockReads, 0);
}

TEST_F(TraceTest, EnableAndDisableWriteTheirRecordsOnce) {
    KOBU_traceSetMask(0);
    EXPECT_EQ(KOBU_traceSetEnable(0), 0);  // not enabled: nothing happens
    EXPECT_EQ(gCloseCount, 0);

    EXPECT_EQ(KOBU_traceSetEnable(1), 1);
    EXPECT_EQ(KOBU_traceGetEnable(), 1);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_traceEnable: 0x0\n"));
    // Already enabled: the stream stays and nothing is written.
    EXPECT_EQ(KOBU_traceSetEnable(7), 1);
    // A second enable must not reopen, because opening empties the file. The return value is the
    // resulting state, so 7 gives 1.
    EXPECT_EQ(gOpenCount, 1);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_traceEnable: 0x0\n"));

    EXPECT_EQ(KOBU_traceSetEnable(0), 0);
    EXPECT_EQ(KOBU_traceGetEnable(), 0);
    EXPECT_EQ(gCloseCount, 1);
    // The disable line is already part of the text at close, so it was written before the stream
    // went away.
    EXPECT_EQ(gTextAtClose, kPrefix + std::string("KOBU_traceEnable: 0x0\n") + kPrefix + "KOBU_traceDisable\n");
}

TEST_F(TraceTest, EnableLinePrintsTheCurrentMask) {
    // These bits leave KOBU_TRACE_TRACEENABLE clear, so the line still appears. Its record carries
    // no arguments; the value printed is read from the settings.
    KOBU_traceSetMask(0xFFFF0000u);
    EXPECT_EQ(KOBU_traceSetEnable(1), 1);
    EXPECT_EQ(gCaptured, kPrefix + std::string("KOBU_traceEnable: 0xffff0000\n"));
}

TEST_F(TraceTest, FileThatCannotBeOpenedLeavesTracingOff) {
    gOpenFails = true;
    KOBU_traceSetMask(0);
    EXPECT_EQ(KOBU_traceSetEnable(1), 0);
    EXPECT_EQ(KOBU_traceGetEnable(), 0);
    EXPECT_EQ(KOBU_traceSetEnable(0), 0);
    // No stream was obtained, so the later disable has nothing to close.
    EXPECT_EQ(gCloseCount, 0);
}

TEST_F(TraceTest, SetNameClosesTheOldFileAndKeepsTracingOff) {
    KOBU_traceSetMask(0);
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    // A new name takes effect by ending the current trace, disable line included. Tracing stays
    // off until the caller enables it again, and only then is the new path opened.
    EXPECT_EQ(KOBU_traceSetName("second.txt"), 1);
    EXPECT_EQ(gCloseCount, 1);
    EXPECT_EQ(gTextAtClose, kPrefix + std::string("KOBU_traceEnable: 0x0\n") + kPrefix + "KOBU_traceDisable\n");
    EXPECT_EQ(KOBU_traceGetEnable(), 0);
    EXPECT_EQ(TraceName(), "second.txt");
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    EXPECT_EQ(gOpenedPath, "second.txt");
}

TEST_F(TraceTest, SetNameRefusesNullAndTooLongNames) {
    KOBU_traceSetMask(0);
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    EXPECT_EQ(KOBU_traceSetName(nullptr), 0);
    // 260 characters is the shortest length refused; the 259 set further down is the longest
    // accepted.
    EXPECT_EQ(KOBU_traceSetName(std::string(260, 'n').c_str()), 0);
    EXPECT_EQ(KOBU_traceSetName(std::string(5000, 'n').c_str()), 0);
    // Refused names change nothing: the stream stays open, the path unchanged.
    EXPECT_EQ(KOBU_traceGetEnable(), 1);
    EXPECT_EQ(gCloseCount, 0);
    EXPECT_EQ(TraceName(), "KOBUTrace.txt");

    std::string longest(259, 'k');
    // Tracing is still on here, so an accepted name also closes the stream that the refused names
    // left open.
    EXPECT_EQ(KOBU_traceSetName(longest.c_str()), 1);
    EXPECT_EQ(TraceName(), longest);
}

TEST_F(TraceTest, GetNameCopiesWithoutTerminatingZero) {
    char buffer[32];
    // The filler makes any write beyond the reported length visible, including a terminating zero.
    memset(buffer, 'x', sizeof buffer);
    uint32_t length = 3;
    KOBU_traceGetName(buffer, &length);
    EXPECT_EQ(length, 3u);
    // Reads one character past the three copied; the x must have survived. The full name below is
    // checked the same way, with 13 characters and the filler at position 14.
    EXPECT_EQ(std::string(buffer, 4), "KOBx");

    memset(buffer, 'x', sizeof buffer);
    length = sizeof buffer;
    KOBU_traceGetName(buffer, &length);
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(std::string(buffer, 14), "KOBUTrace.txtx");

    length = 0;
    KOBU_traceGetName(buffer, &length);
    EXPECT_EQ(length, 0u);
}

TEST_F(TraceTest, EnumMasksWalksTheKindTable) {
    char name[64];
    uint32_t bit = 0, length = sizeof name;
    ASSERT_EQ(KOBU_traceEnumMasks(0, &bit, name, &length), 1);
    EXPECT_EQ(bit, KOBU_TRACE_TRACEENABLE);
    EXPECT_EQ(std::string(name, length), "KOBU_TRACE_TRACEENABLE");

    memset(name, 'x', sizeof name);
    length = sizeof name;
    // Index 24 is the last row. Its name has 24 characters, and the 25th must still be filler
    // because no terminating zero is written.
    ASSERT_EQ(KOBU_traceEnumMasks(24, &bit, name, &length), 1);
    EXPECT_EQ(bit, KOBU_TRACE_SETLOGFILECFG);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(std::string(name, 25), "KOBU_TRACE_SETLOGFILECFGx");

    // A short buffer gets the first characters only.
    length = 4;
    ASSERT_EQ(KOBU_traceEnumMasks(21, &bit, name, &length), 1);
    EXPECT_EQ(bit, KOBU_TRACE_TRG_FLOWCONTROL);
    EXPECT_EQ(length, 4u);
    // Only four characters are new. The underscore remains from the name copied before, so a zero
    // added after the four would show.
    EXPECT_EQ(std::string(name, 5), "KOBU_");

    // Rows follow the kind bits in rising order, each name the bit's own.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < 25; ++i) {
        length = sizeof name;
        ASSERT_EQ(KOBU_traceEnumMasks(i, &bit, name, &length), 1) << i;
        EXPECT_GT(bit, previous) << i;
        // Clearing the lowest set bit leaves zero only when there was a single one, as in 0x10 &
        // 0x0f. With the check above, which already rules out zero, each row stands for exactly
        // one distinct bit.
        EXPECT_EQ(bit & (bit - 1), 0u) << i;
        EXPECT_EQ(std::string(name, 11), "KOBU_TRACE_") << i;
        previous = bit;
    }

    // Index 25 or a missing pointer: 0, nothing touched.
    bit = 99;
    length = 7;
    EXPECT_EQ(KOBU_traceEnumMasks(25, &bit, name, &length), 0);
    EXPECT_EQ(bit, 99u);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(KOBU_traceEnumMasks(0, nullptr, name, &length), 0);
    EXPECT_EQ(KOBU_traceEnumMasks(0, &bit, nullptr, &length), 0);
    EXPECT_EQ(KOBU_traceEnumMasks(0, &bit, name, nullptr), 0);
    EXPECT_EQ(bit, 99u);
}

// Binary mode keeps the bytes as they are for an exact comparison. A file that cannot be opened
// yields an empty string.
std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(TraceTest, RealFileIsEmptiedByDisableAndEnable) {
    // Only the file functions go back to the real ones. The fixed clock stays, so kPrefix still
    // matches what lands on disk.
    gPlatform.openText = kDefaultPlatform.openText;
    gPlatform.writeText = kDefaultPlatform.writeText;
    gPlatform.closeText = kDefaultPlatform.closeText;
    char dir[] = "/tmp/kobu-trace-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir must be a writable array and the path can
    // be built only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/trace.txt";
    ASSERT_EQ(KOBU_traceSetName(path.c_str()), 1);
    KOBU_traceSetMask(0);

    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    Trace(KOBU_TRACE_QUIT);
    // The file is read while the stream is still open, so each record has to reach the file
    // without waiting for the close.
    EXPECT_EQ(FileText(path), kPrefix + std::string("KOBU_traceEnable: 0x0\n") + kPrefix + "KOBU_Quit\n");
    KOBU_traceSetEnable(0);
    EXPECT_EQ(FileText(path), kPrefix + std::string("KOBU_traceEnable: 0x0\n") + kPrefix + "KOBU_Quit\n" + kPrefix +
                                  "KOBU_traceDisable\n");
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    // The three lines of the first run are gone: opening truncates the file and does not append to
    // it.
    EXPECT_EQ(FileText(path), kPrefix + std::string("KOBU_traceEnable: 0x0\n"));
    // Closes the file before it is deleted; rmdir then succeeds only because the directory is
    // empty again.
    KOBU_traceSetEnable(0);
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(TraceTest, ChildProcessSharesMaskAndPath) {
    KOBU_traceSetMask(0x10);
    const std::string name = PrivateSegmentName();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh attachment of its own, as an unrelated process would make.
        AttachTraceSettings(name.c_str());
        // Both conditions matter: the mask value shows that the child sees the parent's segment,
        // and the second check that the settings really are shared and not a private fallback.
        bool sawParent = KOBU_traceGetMask() == 0x10 && TraceSettingsAreShared();
        KOBU_traceSetMask(0x1234);
        KOBU_traceSetName("child-trace.txt");
        // A failed expectation in the child would not reach the parent's test result, so the
        // finding travels back as the exit code.
        _exit(sawParent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended normally, so this is checked before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not see the parent's mask";
    // The parent reads the child's mask and path without attaching again, and both outlive the
    // child that set them.
    EXPECT_EQ(KOBU_traceGetMask(), 0x1234u);
    EXPECT_EQ(TraceName(), "child-trace.txt");
}

TEST_F(TraceTest, ForkedChildNeverWritesThroughTheParentsStream) {
    // Enabled before the fork, so the child starts with a copy of memory in which the stream looks
    // open.
    EnableAll();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child did not open the stream: it is not tracing, and writes nothing.
        bool off = KOBU_traceGetEnable() == 0;
        // gCaptured is the child's own copy after the fork. The parent could not see a write into
        // it, so the child has to compare sizes itself.
        size_t before = gCaptured.size();
        Trace(KOBU_TRACE_QUIT);
        _exit(off && gCaptured.size() == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Being enabled belongs to the process that opened the stream, unlike the shared mask and
    // path, so the child's exit leaves the parent tracing.
    EXPECT_EQ(KOBU_traceGetEnable(), 1);
}

}  // namespace
}  // namespace kobu
