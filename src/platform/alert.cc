// Alerts: beep, modal box through the host's handler, console line.
#include "platform/alert.h"

#include <cstring>
#include <string>

#include "kobu.h"
#include "platform/platform.h"

namespace kobu {
namespace {

KOBU_AlertHandler gAlertHandler = nullptr;  // the host's box; null = standard error
void *gAlertContext = nullptr;              // handed back to the handler

}  // namespace

void AlertBeep() {
    if (gPlatform.standardErrorIsTerminal()) gPlatform.writeStandardError("\a", 1);
}

void AlertBox(const char *title, const char *text) {
    if (gAlertHandler) {
        gAlertHandler(title, text, gAlertContext);
        return;
    }
    std::string line;
    line.append(title).append(": ").append(text).append("\n");
    gPlatform.writeStandardError(line.data(), line.size());
}

void AlertConsole(const char *text) {
    std::string line("KOBU Detected Error: ");
    line.append(text).append("\n");
    gPlatform.writeStandardOutput(line.data(), line.size());
}

}  // namespace kobu

extern "C" KOBU_API void KOBU_SetAlertHandler(KOBU_AlertHandler handler, void *context) {
    kobu::gAlertHandler = handler;
    kobu::gAlertContext = handler ? context : nullptr;
}
