// session.h - one kobu-attach session: what it attached, shows and counts; standard input and the summary.
#ifndef KOBU_TOOLS_ATTACH_SESSION_H
#define KOBU_TOOLS_ATTACH_SESSION_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "attach/display.h"
#include "attach/elf_symbols.h"
#include "attach/options.h"
#include "attach/record_index.h"
#include "kobu.h"
#include "kobu_gdb.h"
#include "kobu_mqtt.h"
#include "kobu_serve.h"

struct Session {
    AttachOptions opt;
    ElfImage elf;
    HpidRecord *hpid = nullptr;
    KOBU_GdbDriver *gdb = nullptr;
    KOBU_Server *server = nullptr;
    KOBU_Mqtt *bridge = nullptr;    // --publish
    void *all = nullptr;            // the "ALL" input channel every message is read from
    int inputIndex = -1;            // channels[] entry that standard input goes to
    std::vector<AttachChannel> channels;
    Display display;
    RecordIndex index;
    bool indexReported = false;
    std::vector<uint8_t> buffer;
    std::string stdinLine;
    std::deque<std::string> inputQueue;   // lines not yet sent
    bool stdinOpen = true;
    // What the summary tells.
    uint64_t lossReports = 0, pauses = 0, resumes = 0, serverErrors = 0, alerts = 0;
    uint64_t resets = 0, reconnects = 0, inputLines = 0, inputBytes = 0;
    uint64_t targetDropped = 0;     // the target library's drops counted while attached
    bool droppedKnown = false;
    uint32_t lastDropped = 0;
    uint64_t startNs = 0;
};

// Reads what standard input has (never waits) and queues its lines for the
// output channel of --input; marks standard input closed at its end.
void ReadInput(Session *s);

// Hands the next queued line to the output channel once the target asks for
// data and nothing else is buffered, so that each line is one transfer. A
// refused line is reported and dropped.
void SendInput(Session *s);

// Prints the detach summary on standard error: per channel messages and
// bytes, input, losses, flow and resets, the record file, CPU time.
void PrintSummary(Session *s, const char *how);

#endif
