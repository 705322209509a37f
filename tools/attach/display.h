// display.h - what kobu-attach shows: text lines, a live line per binary channel, errors and alerts.
//
// On a terminal text channels scroll as lines stamped with the host's time
// of arrival, and below them a status block (one live line per binary input
// channel: messages, bytes and rate) is redrawn in place. Piped, every
// message is one plain line: channel, time (seconds.nanoseconds since the
// epoch), text or hex; errors go to standard error; there is no status block.
#ifndef KOBU_TOOLS_ATTACH_DISPLAY_H
#define KOBU_TOOLS_ATTACH_DISPLAY_H

#include <cstdint>
#include <string>
#include <vector>

// One channel as the tool knows it.
struct AttachChannel {
    uint32_t address = 0;
    uint32_t direction = 0;    // 0 target to host, 1 host to target
    int format = 0;            // 0 hex, 1 text, 2 u8 .. 7 f32
    std::string name;          // never empty: the firmware's, the command line's, or chan-0xADDR
    uint64_t messages = 0, bytes = 0;
    uint64_t rateMessages = 0, rateBytes = 0;  // counts at the last rate sample
    double messageRate = 0, byteRate = 0;      // per second, over the last sample
    void *handle = nullptr;    // output channel: its handle (for --input and serving); input: the served one
    bool served = false;
    uint16_t port = 0;
    void *published = nullptr; // --publish, input channel: the handle the MQTT bridge reads
    bool mapped = false;       // --publish: the bridge publishes (or subscribes) the channel
};

struct Display {
    bool terminal = false;     // live display; else plain lines
    int statusLines = 0;       // lines of the status block now on the screen
    uint64_t lastDrawNs = 0;
    uint64_t lastRateNs = 0;
    std::string header;        // the first line of the status block
};

// Sets the display up for a terminal (live) or a pipe (plain lines).
void DisplayInit(Display *d, bool terminal);

// Shows one message of ch that arrived at timeNs and counts it.
void DisplayMessage(Display *d, AttachChannel *ch, uint64_t timeNs, const uint8_t *data, uint32_t length);

// Shows a line of the tool's own (kind: "error", "alert", "info"); never hidden.
void DisplayNote(Display *d, const char *kind, const std::string &text);

// Redraws the status block on a terminal at most 5 times a second (force:
// now); nothing when piped.
void DisplayStatus(Display *d, std::vector<AttachChannel> *channels, uint64_t nowNs, bool force);

// Removes the status block, leaving the cursor on a fresh line.
void DisplayFinish(Display *d);

// CLOCK_REALTIME in nanoseconds.
uint64_t RealtimeNs();

#endif
