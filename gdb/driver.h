// driver.h - the GDB driver's record and what its two halves share (internal).
//
// kobu_gdb.cc attaches, polls and detaches; driver_requests.cc carries out
// the KOBU server's requests. Both work on the one record below.
#ifndef KOBU_GDB_DRIVER_H
#define KOBU_GDB_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "control_block.h"
#include "kobu_gdb.h"
#include "ring_transport.h"
#include "target_memory.h"

struct KOBU_GdbDriver {
    HpidRecord *hpid;
    uint32_t procId;
    KOBU_GdbOptions options;
    std::string boardName, cpuName;
    TargetMemory mem;
    bool big;                  // target byte order
    uint32_t unit;             // bytes per target address unit
    RecordFormat format;
    bool haveBlock;            // a control block is in use
    bool blockValid;           // it was valid at the last look (a restarting target clears it)
    ControlBlock cb;
    uint32_t transport;        // KOBU_GDB_TRANSPORT_RING or _MAILBOX
    uint32_t mailbox[3];       // byte addresses of the mailbox words in use
    uint32_t slotGuess;        // the last message address read from the mailbox pointer
    uint32_t slotCount;        // the length word of the message at slotGuess
    uint32_t token;            // our host_token
    uint32_t flowWanted;       // the server's last flow request (1 run, 0 paused)
    bool registered;
    bool gone;                 // the connection is lost; unregister at the next chance
    int32_t goneReason;        // KOBU_GDB_ECONNECT, _ETIMEOUT or _ENOTGDB once gone
    bool inPoll;
    bool pollMoved;            // the poll in progress moved data
    bool pollExchange;         // it delivered host data or took a read request
    uint64_t nextPollUs;
    uint64_t intervalUs;
    uint64_t settleUs;         // mailbox: the pause after a poll that took a message
    bool lastMoved;            // the last poll moved data
    uint64_t attachedAtUs;
    int timerFd;               // short pauses between polls, without the sleep calls' slack
    KOBU_GdbStatistics stats;
    std::vector<KOBU_GdbChannel> channels;
    std::vector<uint8_t> ringScratch, downScratch;
    char error[320];
};

// Sets the driver's one-line error (printf style).
void SetError(KOBU_GdbDriver *d, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Records a failed access: ETARGET for a refused address (the connection
// stays), else EGONE: the connection is closed and the processor is
// unregistered at the next chance (FinishGone), outside the server's callbacks.
int32_t AccessFailed(KOBU_GdbDriver *d, int rc);

// Unregisters the processor of a driver whose connection is gone, unless a
// poll is under way.
void FinishGone(KOBU_GdbDriver *d);

// Byte address of a request's target address (the family's units).
uint32_t ByteAddress(const KOBU_GdbDriver *d, uint32_t targetAddr);

// Writes one 32-bit word in the target's byte order (held or not).
int WriteWordAt(KOBU_GdbDriver *d, uint32_t address, uint32_t value);

// The RequestCallback the driver registers.
int32_t DriverRequestCallback(int32_t code, DriverRequest *r, void *context);

#endif
