// rsp_client.h - a client of the GDB remote serial protocol over TCP.
//
// One connection to a GDB server (a debug probe's server, an emulator's
// stub). The client sends packets and waits for their acknowledgements and
// replies with a time-out on every wait; it undoes escapes and run-length
// encoding, verifies checksums (a bad one is answered with '-', up to three
// times), and keeps stop replies that arrive while it waits for something
// else. It tracks whether the target runs, because a packet sent to a
// running target may halt it and be dropped (QEMU): memory calls (and
// commands) on a running target are refused unless the connection was told
// that the server serves them while the target runs.
//
// Every call returns 0 or a negative RspStatus; on failure client->error
// holds one line naming the server's address and what went wrong, e.g.
// "127.0.0.1:1234: connection refused" or "127.0.0.1:1234: no reply to 'm'
// within 2000 ms". A failure other than RSP_ETARGET (the server answered
// with an error code), RSP_ERUNNING and RSP_EARG (refused before anything
// was sent) leaves the connection closed: the stream is no longer in step.
//
// No threads; sockets are blocking-free (poll(2) with the time-out). No
// allocation: every buffer is in the record.
#ifndef KOBU_GDB_RSP_CLIENT_H
#define KOBU_GDB_RSP_CLIENT_H

#include <cstddef>
#include <cstdint>

enum RspStatus {
    RSP_OK = 0,
    RSP_EARG = -1,       // bad argument (address text, length, null pointer); nothing sent
    RSP_ECONNECT = -2,   // could not connect
    RSP_ECLOSED = -3,    // the server closed the connection (or it broke), or it was not open
    RSP_ETIMEOUT = -4,   // no acknowledgement or reply in time
    RSP_EPROTOCOL = -5,  // garbage, bad checksums, a reply of the wrong kind
    RSP_ETARGET = -6,    // the server answered with an error (Exx); the connection stays usable
    RSP_ERUNNING = -7,   // a memory access while the target runs, not allowed on this connection; nothing sent
};

// Size of the receive buffer and of the decoded-payload buffer; the packet
// size offered by a server is bounded so that a whole packet fits.
constexpr size_t kRspBufferSize = 8192;

// A stop reply the server sent (T, S, W or X packet).
struct RspStop {
    char kind;       // 'T', 'S', 'W' (exited) or 'X' (killed); 0 when none
    uint8_t signal;  // signal number (T/S), exit code (W) or signal (X)
};

struct RspClient {
    int fd;                   // -1 when closed
    char address[64];         // "host:port" as given, for messages
    int timeoutMs;            // every wait; 2000 by default
    uint32_t packetSize;      // from qSupported PacketSize (default 400 when not offered), within 64..kRspBufferSize-4
    uint32_t maxMemoryChunk;  // most bytes per 'm' or 'M' packet besides the packet size (2048: QEMU's limit)
    bool running;             // the target runs (after RspContinue, until a stop reply)
    bool memoryWhileRunning;  // the server reads and writes memory (and takes packets) while the target runs
    bool noAck;               // QStartNoAckMode accepted
    RspStop lastStop;         // the most recent stop reply
    bool stopPending;         // a stop reply arrived that RspTakeStop has not yet returned
    uint64_t packetsSent;     // packets sent (retransmissions, acknowledgements and interrupts not counted)
    char error[256];          // the last failure, one line
    size_t replyLength;       // bytes copied to reply by the last RspCommand that got one (replies may hold NULs)
    // Receive buffer (bytes read from the socket and not yet parsed).
    uint8_t in[kRspBufferSize];
    size_t inStart, inEnd;
    // Parser state: bytes skipped since the last valid packet, bad checksums in a row.
    uint32_t strayBytes;
    uint32_t badChecksums;
    // The last packet received, decoded (NUL-terminated), and the last packet
    // sent, framed (kept for retransmission).
    char payload[kRspBufferSize + 1];
    size_t payloadLength;
    uint8_t out[kRspBufferSize];
    size_t outLength;
};

// Initialises a client record (closed, defaults); never fails.
void RspInit(RspClient *c);

// Connects to "a.b.c.d:port" or "[v6]:port" (numeric only), negotiates with
// qSupported (packet size; QStartNoAckMode when offered), and asks for the
// stop state with '?' (a server halts the target on connection and answers
// with a stop reply; 'running' is false then, lastStop holds the reply and
// stopPending stays false). timeoutMs (> 0) becomes c->timeoutMs. On
// failure the client stays closed; RSP_EARG for a bad address text or a
// client that is already connected (left connected).
int RspConnect(RspClient *c, const char *hostPort, int timeoutMs);

// Closes the socket (no detach); a closed client is left as is.
void RspClose(RspClient *c);

// Sends one packet (payload without '$', '#' and checksum; escapes what
// needs escaping) and waits for its acknowledgement, retransmitting on '-'.
// Then waits for the reply packet and copies its decoded payload to reply
// (NUL-terminated, at most replySize - 1 bytes, length in c->replyLength;
// longer replies fail with RSP_EPROTOCOL). Stop replies that arrive before
// the reply are kept (see RspTakeStop) unless the command itself expects a
// stop reply ('?', 'c', 'C', 's', 'S', "vCont;..."): then the stop reply is
// the reply (lastStop is updated, stopPending is not set). An error reply
// ("Exx" or "E.text") returns RSP_ETARGET, with the reply copied as well.
// Refused with RSP_ERUNNING while the target runs unless memoryWhileRunning.
// A payload that does not fit the server's packet size is RSP_EARG.
int RspCommand(RspClient *c, const char *payload, size_t length, char *reply, size_t replySize);

// Reads length bytes of target memory at address with 'm' packets, as many
// as the packet size and maxMemoryChunk need. RSP_ERUNNING when the target
// runs and the connection does not read memory while it runs; RSP_EARG when
// the range passes 0xffffffff. On failure out holds the pieces read so far.
int RspReadMemory(RspClient *c, uint32_t address, void *out, uint32_t length);

// Writes length bytes with 'M' packets (hex), as many as the packet size
// needs. On failure the pieces before the failing one are written.
int RspWriteMemory(RspClient *c, uint32_t address, const void *data, uint32_t length);

// Halts a running target: sends the interrupt byte (0x03) and waits for the
// stop reply, which lands in lastStop (signal 2 for the interrupt, another
// one when the target stopped on its own first) without setting
// stopPending. A target that is already halted is left as it is (QEMU does
// not answer an interrupt while halted).
int RspHalt(RspClient *c);

// Resumes the target ('c'); no reply is awaited (the next stop reply comes
// when it halts). Only the acknowledgement is waited for; 'running' is true
// afterwards. A target already running is left as it is.
int RspContinue(RspClient *c);

// Waits up to timeoutMs (0: only looks) for a stop reply from a running
// target and keeps it; returns 0 whether or not one came. Use it between
// polls to notice a target that stopped or exited on its own. A halted
// target returns 0 at once.
int RspWaitStop(RspClient *c, int timeoutMs);

// Returns true (once) when a stop reply was kept since the last call, with
// the most recent one in *stop; false and *stop unchanged otherwise.
bool RspTakeStop(RspClient *c, RspStop *stop);

// Runs a monitor command (qRcmd, hex-encoded); the output ('O' packets) is
// discarded. RSP_ETARGET when the server refuses it or has no monitor
// commands (empty reply).
int RspMonitor(RspClient *c, const char *command);

// Detaches (D, then D;1 when the server refuses the plain form) and closes.
// The server lets the target run on detach. A running target is halted
// first unless memoryWhileRunning (QEMU drops packets while it runs). The
// client is closed afterwards whatever the outcome.
int RspDetach(RspClient *c);

#endif
