// display.cc - what kobu-attach shows on a terminal and through a pipe.
#include "attach/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "attach/options.h"

namespace {

// Prints messages, notes and a status block, with the Display struct as the shared state. On a
// terminal each writer first removes the block through EraseStatus, then sends the erase codes and
// its new text as one string. Setting lastDrawNs to 0 makes the next DisplayStatus put the block
// back without waiting. In a pipe, message lines stay in the stdio buffer until a note,
// DisplayStatus or DisplayFinish flushes them. DisplayInit must run before the rest and
// DisplayFinish last.
int TerminalWidth() {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

// Removes the status block (the cursor sits on the line below it).
void EraseStatus(Display *d, std::string *out) {
    // The codes go to column 0, up by the block's height, and clear to the end of the screen.
    // Zeroing statusLines makes a second call do nothing, so lines above the block are not erased.
    if (d->statusLines > 0) {
        char esc[32];
        std::snprintf(esc, sizeof esc, "\r\x1b[%dA\x1b[J", d->statusLines);
        *out += esc;
        d->statusLines = 0;
    }
}

// An empty string still flushes, which DisplayFinish relies on when piped.
void Emit(const std::string &s, FILE *f) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

// Local wall-clock time of a stamp, HH:MM:SS.mmm.
std::string ClockText(uint64_t ns) {
    time_t secs = (time_t)(ns / 1000000000u);
    struct tm tm;
    localtime_r(&secs, &tm);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (unsigned)(ns / 1000000u % 1000u));
    return b;
}

std::string EpochText(uint64_t ns) {
    char b[40];
    // The fraction is padded to nine digits: 1000000005 ns must read 1.000000005, not 1.5.
    std::snprintf(b, sizeof b, "%llu.%09llu", (unsigned long long)(ns / 1000000000u),
                  (unsigned long long)(ns % 1000000000u));
    return b;
}

// Printable text: control characters and bytes above 0x7e as \xNN.
void AppendPrintable(std::string *out, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        // A backslash is doubled so that a literal \x41 in a message differs from an escaped byte.
        // Escaping ESC keeps a message from moving the cursor and upsetting the status block.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out->push_back((char)c);
        } else if (c == '\\') {
            *out += "\\\\";
        } else if (c == '\t') {
            out->push_back('\t');
        } else {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02x", c);
            *out += e;
        }
    }
}

void AppendHex(std::string *out, const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out->push_back(digits[p[i] >> 4]);
        out->push_back(digits[p[i] & 15]);
    }
}

// Steps are powers of 1000: 1536 with unit B/s gives "1.5 kB/s".
std::string Human(double v, const char *unit) {
    char b[32];
    if (v >= 1e6) std::snprintf(b, sizeof b, "%.1f M%s", v / 1e6, unit);
    else if (v >= 1e3) std::snprintf(b, sizeof b, "%.1f k%s", v / 1e3, unit);
    else std::snprintf(b, sizeof b, "%.0f %s", v, unit);
    return b;
}

// One finished text line of a channel, with its time.
void TextLine(Display *d, const AttachChannel &ch, uint64_t ns, const uint8_t *p, size_t n, std::string *out) {
    if (d->terminal) {
        *out += ClockText(ns);
        *out += "  ";
        *out += ch.name;
        *out += "  ";
    } else {
        *out += ch.name;
        *out += ' ';
        *out += EpochText(ns);
        *out += ' ';
    }
    AppendPrintable(out, p, n);
    *out += '\n';
}

}  // namespace

uint64_t RealtimeNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Clears the header too, so set the header after this call.
void DisplayInit(Display *d, bool terminal) {
    *d = Display{};
    d->terminal = terminal;
}

// Counting comes first because a binary message prints nothing on a terminal; it shows only
// through the counts in the status block.
void DisplayMessage(Display *d, AttachChannel *ch, uint64_t timeNs, const uint8_t *data, uint32_t length) {
    ++ch->messages;
    ch->bytes += length;
    std::string out;
    if (ch->format == 1) {
        // Text: each line with its time; a message is taken to end its last
        // line, and the zeros that pad a message to whole words are no text.
        uint32_t n = length;
        while (n > 0 && data[n - 1] == 0) --n;
        size_t start = 0;
        // Runs one step past the text so that a last line without a newline is shown. With
        // "a\r\nb" the step at 2 prints "a" and the step at 4 prints "b".
        for (size_t i = 0; i <= n; ++i) {
            if (i < n && data[i] != '\n') continue;
            size_t end = i;
            if (end > start && data[end - 1] == '\r') --end;
            // An empty line closed by a newline is shown; an empty rest after the last newline is
            // not.
            if (i < n || end > start) TextLine(d, *ch, timeNs, data + start, end - start, &out);
            start = i + 1;
        }
    } else if (!d->terminal) {
        out += ch->name;
        out += ' ';
        out += EpochText(timeNs);
        out += ' ';
        AppendHex(&out, data, length);
        out += '\n';
    }
    if (out.empty()) return;
    if (d->terminal) {
        std::string all;
        EraseStatus(d, &all);
        all += out;
        Emit(all, stdout);
        d->lastDrawNs = 0;  // redraw the status block at the next chance
    } else {
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
}

void DisplayNote(Display *d, const char *kind, const std::string &text) {
    std::string line;
    if (d->terminal) {
        EraseStatus(d, &line);
        line += std::string("\x1b[1m") + "kobu-attach " + kind + ": " + text + "\x1b[0m\n";
        Emit(line, stdout);
        d->lastDrawNs = 0;
    } else {
        // Flushing first keeps the note behind the messages that came before it when both streams
        // go to the same place.
        std::fflush(stdout);
        line = std::string("kobu-attach ") + kind + ": " + text + "\n";
        Emit(line, stderr);
    }
}

void DisplayStatus(Display *d, std::vector<AttachChannel> *channels, uint64_t nowNs, bool force) {
    if (nowNs - d->lastRateNs >= 1000000000u || d->lastRateNs == 0) {
        // The first call has no earlier sample, so it only stores the counts and leaves the rates
        // at 0. Later, 500 new messages over 2 s give 250 per second.
        double secs = d->lastRateNs ? (double)(nowNs - d->lastRateNs) / 1e9 : 0;
        for (auto &c : *channels) {
            if (secs > 0) {
                c.messageRate = (double)(c.messages - c.rateMessages) / secs;
                c.byteRate = (double)(c.bytes - c.rateBytes) / secs;
            }
            c.rateMessages = c.messages;
            c.rateBytes = c.bytes;
        }
        d->lastRateNs = nowNs;
    }
    if (!d->terminal) {
        std::fflush(stdout);
        return;
    }
    if (!force && d->lastDrawNs != 0 && nowNs - d->lastDrawNs < 200000000u) return;
    d->lastDrawNs = nowNs;
    // One column is left free so that no line wraps. A wrapped line would take two rows, and
    // EraseStatus would then move up too few.
    size_t width = (size_t)TerminalWidth() - 1;
    std::string out;
    EraseStatus(d, &out);
    std::vector<std::string> lines;
    lines.push_back(d->header);
    for (const auto &c : *channels) {
        // Output channels and text channels get no live line; text scrolls above the block
        // instead.
        if (c.direction != 0 || c.format == 1) continue;
        char b[200];
        std::snprintf(b, sizeof b, "  %-16s %-4s %10llu msgs %12llu B  %s  %s", c.name.c_str(), FormatName(c.format),
                      (unsigned long long)c.messages, (unsigned long long)c.bytes,
                      Human(c.messageRate, "msg/s").c_str(), Human(c.byteRate, "B/s").c_str());
        lines.push_back(b);
    }
    for (auto &l : lines) {
        if (l.size() > width) l.resize(width);
        out += "\x1b[7m" + l + "\x1b[0m\x1b[K\n";
    }
    // Must follow EraseStatus, which needs the old height and then sets it to 0.
    d->statusLines = (int)lines.size();
    Emit(out, stdout);
}

void DisplayFinish(Display *d) {
    std::string out;
    if (d->terminal) EraseStatus(d, &out);
    Emit(out, stdout);
}
