// Error reporting: the store's rules (repeats, the 500-entry limit, masks),
// out-of-range codes, and which codes alert in box and console form.
#include "control/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kobu.h"
#include "platform/platform.h"
#include "recording/record_file.h"

namespace kobu {
namespace {

// The two streams and the handler calls are kept apart, because the tests check which route an
// alert took as well as its text.
struct Captured {
    std::string out, err;
    std::vector<std::pair<std::string, std::string>> boxes;  // (title, text)
};
Captured gCap;

// Appends, since one alert may arrive in several writes, such as the bell and then the text.
void CaptureOut(const char *t, size_t n) { gCap.out.append(t, n); }
void CaptureErr(const char *t, size_t n) { gCap.err.append(t, n); }
// A fixed answer, so that the checks for "\a" do not depend on where the test run sends its
// standard error.
bool IsTerminal() { return true; }
void CaptureBox(const char *title, const char *text, void *) { gCap.boxes.emplace_back(title, text); }

// Routes all alert output into gCap; with a handler unless told otherwise.
void CaptureAlerts(bool withHandler = true) {
    gPlatform.writeStandardOutput = CaptureOut;
    gPlatform.writeStandardError = CaptureErr;
    gPlatform.standardErrorIsTerminal = IsTerminal;
    if (withHandler) KOBU_SetAlertHandler(CaptureBox, nullptr);
}

// Takes entries oldest first until the store is empty, so the result also shows the order in which
// they were kept.
std::vector<std::string> Drain() {
    std::vector<std::string> texts;
    while (const char *t = KOBU_GetErrStr()) texts.push_back(t);
    return texts;
}

// A report is compared with the newest stored entry only. Codes 8, 8, 8, 9, 8 leave the entries 8,
// 9, 8, while the total counts all five.
TEST(Errors, RepeatedNewestCodeIsStoredOnceButCountedEachTime) {
    CaptureAlerts();
    for (int i = 0; i < 3; i++) ReportError(kCategoryConfig, MustBeDisabled);
    EXPECT_EQ(CountErrors(kAllCategories), 1u);
    EXPECT_EQ(KOBU_GetErrCount(), 3);
    ReportError(kCategoryConfig, TooFewMainBuffers);
    ReportError(kCategoryConfig, MustBeDisabled);
    EXPECT_EQ(CountErrors(kAllCategories), 3u);  // 8, 9, 8: only the newest is compared
    EXPECT_EQ(KOBU_GetErrCount(), 5);
    // The comparison is by code only: another category does not make a new entry.
    ReportError(kCategoryGeneral, MustBeDisabled);
    EXPECT_EQ(CountErrors(kAllCategories), 3u);
    EXPECT_EQ(Drain(), (std::vector<std::string>{ErrorMessage(8), ErrorMessage(9), ErrorMessage(8)}));
    EXPECT_EQ(KOBU_TestErr(), 0);
    // The total counts reports, not stored entries, so draining the store does not lower it.
    EXPECT_EQ(KOBU_GetErrCount(), 6);
    EXPECT_EQ(KOBU_GetErrStr(), nullptr);
    ReportError(kCategoryConfig, MustBeDisabled);  // the store is empty: stored again
    EXPECT_EQ(KOBU_TestErr(), 1);
}

TEST(Errors, OutOfRangeCodesBecomeCodeZeroOfCategoryOne) {
    CaptureAlerts();
    ReportError(kCategoryConfig, 25);
    ReportError(kCategoryDataFlow, 20);
    // As an unsigned value this is 0xFFFFFFFF, so it is caught as too large like the other two
    // codes.
    ReportError(kCategoryDataFlow, static_cast<uint32_t>(-1));
    EXPECT_EQ(KOBU_GetErrCount(), 3);
    EXPECT_EQ(CountErrors(kCategoryGeneral), 1u);  // one entry (1, 0): the repeats are not stored
    EXPECT_EQ(CountErrors(kCategoryConfig | kCategoryDataFlow), 0u);
    // Each report alerts, even though the second and third are repeats and are not stored.
    ASSERT_EQ(gCap.boxes.size(), 3u);
    EXPECT_EQ(gCap.boxes[0].second, "UNKNOWN INTERNAL ERROR: An internal error occured in KOBU");
    EXPECT_STREQ(KOBU_GetErrStr(), ErrorMessage(0));
    EXPECT_STREQ(ErrorMessage(25), ErrorMessage(0));
}

TEST(Errors, StoreHoldsAtMost500EntriesAndKeepsTheirOrder) {
    CaptureAlerts();
    // Codes 8 and 9 alternate so that none is dropped as a repeat of the newest; the store really
    // reaches 500. Neither code alerts, which is why the next report yields the only box.
    for (int i = 0; i < 500; i++) ReportError(kCategoryConfig, i % 2 ? TooFewMainBuffers : MustBeDisabled);
    EXPECT_EQ(CountErrors(kAllCategories), 500u);
    ReportError(kCategoryGeneral, InsufficientMemory);  // counted and alerted, but dropped
    EXPECT_EQ(KOBU_GetErrCount(), 501);
    ASSERT_EQ(gCap.boxes.size(), 1u);
    EXPECT_EQ(gCap.boxes[0].second, "Insufficient Memory!");
    EXPECT_EQ(CountErrors(kCategoryGeneral), 0u);
    // Freeing room at the old end lets new entries in behind the newest.
    EXPECT_STREQ(KOBU_GetErrStr(), ErrorMessage(MustBeDisabled));
    EXPECT_STREQ(KOBU_GetErrStr(), ErrorMessage(TooFewMainBuffers));
    // Two entries were taken, so 498 + 2 fills the store again. The third report differs from the
    // newest entry, so it is the limit that drops it and not the repeat rule.
    ReportError(kCategoryGeneral, InvalidLogfilePath);
    ReportError(kCategoryGeneral, InsufficientMemory);
    ReportError(kCategoryGeneral, InvalidLogfilePath);  // full again: dropped
    std::vector<std::string> texts = Drain();
    ASSERT_EQ(texts.size(), 500u);
    // Removing two entries keeps the alternation in step: even positions still hold code 8 and odd
    // ones code 9.
    for (size_t i = 0; i < 498; i++) ASSERT_EQ(texts[i], ErrorMessage(i % 2 ? 9 : 8)) << i;
    EXPECT_EQ(texts[498], ErrorMessage(InvalidLogfilePath));
    EXPECT_EQ(texts[499], ErrorMessage(InsufficientMemory));
    EXPECT_EQ(KOBU_TestErr(), 0);
}

TEST(Errors, MasksSelectEntriesAndKeepTheOrderOfTheRest) {
    CaptureAlerts();
    ReportError(kCategoryConfig, MustBeDisabled);
    ReportError(kCategoryDataFlow, FlowPaused);
    ReportError(kCategoryConfig, TooFewMainBuffers);
    ReportError(kCategoryDataFlow, FlowResumed);
    ReportError(kCategoryGeneral, InvalidLogfilePath);
    EXPECT_EQ(CountErrors(kCategoryDataFlow), 2u);
    EXPECT_EQ(CountErrors(kCategoryConfig | kCategoryGeneral), 3u);
    // None of the stored categories has this bit, so the mask selects nothing and the take below
    // returns null.
    EXPECT_EQ(CountErrors(8), 0u);
    EXPECT_EQ(TakeErrorMessage(8), nullptr);
    // Takes the oldest entry that matches, though an older one of another category stands before
    // it and stays in place.
    EXPECT_STREQ(TakeErrorMessage(kCategoryDataFlow), ErrorMessage(FlowPaused));
    RemoveErrors(kCategoryConfig);
    EXPECT_EQ(Drain(), (std::vector<std::string>{ErrorMessage(FlowResumed), ErrorMessage(InvalidLogfilePath)}));
    ReportError(kCategoryDataFlow, ServerReset);
    RemoveErrors(kAllCategories);
    EXPECT_EQ(KOBU_TestErr(), 0);
    // Five reports and ServerReset make six; removing entries by mask leaves the total alone, as
    // draining does.
    EXPECT_EQ(KOBU_GetErrCount(), 6);
}

TEST(Errors, OnlySeriousCodesBeepAndShowTheBox) {
    CaptureAlerts();
    // Indexed by error code. Codes 5, 8, 9, 10, 12, 13, 14 and 18 are stored silently and the
    // other twelve alert.
    const bool alerts[20] = {true, true, true, true, true, false, true, true, false, false,
                             false, true, false, false, false, true, true, true, false, true};
    for (uint32_t code = 0; code < 20; code++) {
        // Cleared for each code, so that output from an earlier alert cannot satisfy or spoil the
        // checks for this one.
        gCap = {};
        ReportError(kCategoryGeneral, code);
        if (alerts[code]) {
            EXPECT_EQ(gCap.err, "\a") << code;
            // With a handler set, standard error gets the bell alone; the text goes only to the
            // box.
            ASSERT_EQ(gCap.boxes.size(), 1u) << code;
            EXPECT_EQ(gCap.boxes[0].first, "KOBU Detected Error!");
            EXPECT_EQ(gCap.boxes[0].second, ErrorMessage(code));
        } else {
            EXPECT_EQ(gCap.err, "") << code;
            EXPECT_TRUE(gCap.boxes.empty()) << code;
        }
        EXPECT_EQ(gCap.out, "") << code;
    }
    EXPECT_EQ(KOBU_GetErrCount(), 20);
    EXPECT_EQ(CountErrors(kAllCategories), 20u);
}

TEST(Errors, ConsoleFormPrintsOneLineAndCallsNoHandler) {
    CaptureAlerts();
    // A nonzero value selects the console form. The handler stays installed, so the empty box list
    // proves it was passed over.
    fileFullMode = 1;
    ReportError(kCategoryGeneral, InvalidFileHandle);
    EXPECT_EQ(gCap.err, "\a");
    EXPECT_EQ(gCap.out, "KOBU Detected Error: Invalid File Handle!\n");
    EXPECT_TRUE(gCap.boxes.empty());
    ReportError(kCategoryGeneral, InvalidLogfilePath);  // does not alert in either form
    EXPECT_EQ(gCap.out, "KOBU Detected Error: Invalid File Handle!\n");
}

TEST(Errors, BoxWithoutHandlerGoesToStandardError) {
    CaptureAlerts(false);
    ReportError(kCategoryDataFlow, HostBuffersFull);
    // Without a handler the title, a colon and the text follow the bell as one line. Standard
    // output stays empty, which sets this apart from the console form.
    EXPECT_EQ(gCap.err, "\aKOBU Detected Error!: Host Buffers are full.  Incoming data has been lost.\n");
    EXPECT_EQ(gCap.out, "");
}

// Both \n and \r occur in these texts and are passed on as they are, so a caller that shows them
// must cope with either.
TEST(Errors, TextsWithLineBreaksAreKeptVerbatim) {
    EXPECT_STREQ(ErrorMessage(MessageTooLarge),
                 "An KOBU message was received from the target \nwhich will not fit into the KOBU host "
                 "buffer.\n\nTo avoid data loss reconfigure KOBU so that the KOBU Host Buffers \nare at "
                 "least as large as the largest target-to-host message and re-run \nthe application again.");
    EXPECT_STREQ(ErrorMessage(RegistrationFailed),
                 "Error Detected in Registration with KOBU.\rAborting KOBU Registration.  KOBU is disabled "
                 "for this session.\rContact your Emulator vendor and use Varsetup to select a different one.");
    EXPECT_STREQ(ErrorMessage(PauseFailed), "Failure occured attempting to pause Data Flow. Data Loss Imminent.");
    // ErrorName returns the identifier of the code, not its message text.
    EXPECT_STREQ(ErrorName(CannotStoreLogfilePath), "CannotStoreLogfilePath");
    EXPECT_STREQ(ErrorName(RegistrationFailed), "RegistrationFailed");
}

}  // namespace
}  // namespace kobu
