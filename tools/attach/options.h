// options.h - kobu-attach's command line: the options record, its parser and the exit codes.
#ifndef KOBU_TOOLS_ATTACH_OPTIONS_H
#define KOBU_TOOLS_ATTACH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "publish_options.h"

// Exit codes, one per class of failure (also listed by --help and the README).
enum AttachExit {
    kExitOk = 0,           // detached, nothing lost
    kExitLost = 1,         // detached, but the server or the target reported lost messages
    kExitUsage = 2,        // bad command line, unreadable ELF file
    kExitNoListener = 3,   // nothing listens at HOST:PORT
    kExitNotGdb = 4,       // something listens there but does not speak the GDB remote protocol
    kExitNoBlock = 5,      // no control block at the symbol or in the RAM range
    kExitBlockVersion = 6, // a control block of another version
    kExitNoAnswer = 7,     // the GDB server (the target) stopped answering
    kExitRecordPath = 8,   // the record file (or its index) cannot be written
    kExitConnectionLost = 9, // the connection dropped while attached (without --reconnect)
    kExitFailure = 10,     // anything else: the KOBU server refused the processor, a channel, a port
    kExitBroker = 11,      // --publish: the MQTT broker cannot be reached, refuses the credentials or TLS
};

// A channel named on the command line: ADDR[:NAME[:FORMAT]]; the address is
// a number, a control-block channel name or an ELF symbol expression, turned
// into a number once the target is attached.
struct ChannelArg {
    std::string where;
    std::string name;
    int format = -1;       // -1: from the control block, else 0 hex, 1 text, 2 u8 .. 7 f32
};

// A word written into the target before the first poll: ADDR=VALUE.
struct WordWrite {
    std::string where;
    uint32_t value = 0;
};

struct AttachOptions {
    std::string gdb;             // HOST:PORT
    std::string elf;
    bool haveScan = false;
    uint32_t scanStart = 0, scanLength = 0;
    uint32_t transport = 0;      // KOBU_GDB_TRANSPORT_*
    bool haveMailbox = false;
    std::string mailbox[3];      // MSGPTR, FLAG, CHANWORD (addresses or symbol expressions)
    bool memoryMode = true;      // --mode memory (default without --record)
    std::string record;          // record file; empty: none (memory mode) or logfile.kob (--mode file)
    bool index = true;           // keep PATH.idx beside the record file
    bool serve = false;
    uint16_t servePort = 0;      // 0: free ports; else the first of consecutive ports
    std::string serveUnix;       // --serve unix:PATH: each channel on the Unix socket PATH.NAME
    std::vector<ChannelArg> channels;
    std::string input;           // output channel for standard input (address, name or symbol)
    bool halted = false;         // leave a halted target halted
    bool reconnect = false;
    bool running = false;        // the GDB server reads memory while the target runs
    double duration = 0;         // seconds; 0: until Ctrl-C
    int timeoutMs = 2000;
    std::vector<WordWrite> writes;
    bool plain = false;          // force plain lines even on a terminal
    PublishArgs publish;         // --publish URL and the MQTT options
};

// Parses argv into *o. On a bad command line prints one line naming the
// problem to standard error and returns kExitUsage; --help prints the usage
// and returns -1 (the caller exits 0); else 0. *o is unspecified on failure.
int ParseAttachOptions(int argc, char **argv, AttachOptions *o);

// The format's name ("hex", "text", "u8", ...), or "?" for an unknown one.
const char *FormatName(int format);

// The format of a name, or -1 when the name is none of them.
int FormatFromName(const std::string &name);

#endif
