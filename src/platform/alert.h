// Alerts to the user: the beep, the modal box (the host's handler or standard
// error) and the console line. Owns the handler set by KOBU_SetAlertHandler.
#ifndef KOBU_PLATFORM_ALERT_H
#define KOBU_PLATFORM_ALERT_H

namespace kobu {

// BEL on standard error, only when standard error is a terminal.
void AlertBeep();
// A modal box with an OK button: the host's handler, or "<title>: <text>\n"
// on standard error when no handler is set.
void AlertBox(const char *title, const char *text);
// The console form of an error alert: "KOBU Detected Error: <text>\n" on
// standard output; no handler is called.
void AlertConsole(const char *text);

}  // namespace kobu

#endif
