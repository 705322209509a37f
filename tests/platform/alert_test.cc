// Alerts reach the host's handler, standard error or standard output.
#include <gtest/gtest.h>

#include <string>

#include "kobu.h"
#include "platform/alert.h"
#include "platform/platform.h"

namespace kobu {
namespace {

// Checks where alert text ends up by replacing the output hooks in gPlatform with functions that
// store into these globals. The fixture installs the hooks before a test and restores the whole
// table after it. The captured strings and the alert handler are not reset with it, so a test that
// expects an empty string must start with nothing captured.
std::string gErr, gOut, gTitle, gText;
void *gContext;
bool gTerminal;

void CaptureErr(const char *text, size_t n) { gErr.append(text, n); }
void CaptureOut(const char *text, size_t n) { gOut.append(text, n); }
bool IsTerminal() { return gTerminal; }
void Handler(const char *title, const char *text, void *context) {
    gTitle = title;
    gText = text;
    gContext = context;
}

class AlertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gPlatform.writeStandardError = CaptureErr;
        gPlatform.writeStandardOutput = CaptureOut;
        gPlatform.standardErrorIsTerminal = IsTerminal;
    }
    void TearDown() override { gPlatform = kDefaultPlatform; }
};

TEST_F(AlertTest, BoxGoesToTheHandlerWithItsContext) {
    int marker;
    KOBU_SetAlertHandler(Handler, &marker);
    AlertBox("KOBU Detected Error!", "line one\nline two");
    EXPECT_EQ(gTitle, "KOBU Detected Error!");
    EXPECT_EQ(gText, "line one\nline two");
    EXPECT_EQ(gContext, &marker);
    EXPECT_EQ(gErr, "");
}

TEST_F(AlertTest, BoxWithoutHandlerIsOneStandardErrorLine) {
    KOBU_SetAlertHandler(Handler, nullptr);
    // Takes away the handler set just before; the empty title below shows that it was not called.
    KOBU_SetAlertHandler(nullptr, nullptr);
    AlertBox("Title", "first\nsecond");
    EXPECT_EQ(gErr, "Title: first\nsecond\n");
    EXPECT_EQ(gTitle, "");
}

TEST_F(AlertTest, ConsoleLineGoesToStandardOutputOnly) {
    // The handler is installed to show that console lines pass it by.
    KOBU_SetAlertHandler(Handler, nullptr);
    AlertConsole("Invalid File Handle!");
    EXPECT_EQ(gOut, "KOBU Detected Error: Invalid File Handle!\n");
    EXPECT_EQ(gTitle, "");
    EXPECT_EQ(gErr, "");
}

TEST_F(AlertTest, BeepOnlyOnATerminal) {
    gTerminal = false;
    AlertBeep();
    EXPECT_EQ(gErr, "");
    gTerminal = true;
    AlertBeep();
    // Exactly one bell character: the call without a terminal added nothing.
    EXPECT_EQ(gErr, "\a");
}

}  // namespace
}  // namespace kobu
