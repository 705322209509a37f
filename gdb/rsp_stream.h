// rsp_stream.h - the RSP client's byte stream: framing, parsing and waiting on the socket (internal).
//
// Used by rsp_client.cc only. Every wait has a deadline; every failure is
// recorded by RspFail (which closes the connection unless the stream stays
// in step) and returned as a negative RspStatus.
#ifndef KOBU_GDB_RSP_STREAM_H
#define KOBU_GDB_RSP_STREAM_H

#include <cstddef>
#include <cstdint>

#include "rsp_client.h"

namespace rsp {

constexpr int kRetries = 3;  // retransmissions asked for or made per packet

struct HexTables {
    int8_t value[256];  // -1 for a non-digit
    char pair[256][2];  // lower-case digits of a byte
};

constexpr HexTables MakeHexTables() {
    HexTables t{};
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        t.value[i] = -1;
        t.pair[i][0] = digits[i >> 4];
        t.pair[i][1] = digits[i & 15];
    }
    for (int i = 0; i < 10; ++i) t.value['0' + i] = (int8_t)i;
    for (int i = 0; i < 6; ++i) {
        t.value['a' + i] = (int8_t)(10 + i);
        t.value['A' + i] = (int8_t)(10 + i);
    }
    return t;
}

inline constexpr HexTables kHex = MakeHexTables();

inline int HexValue(char ch) { return kHex.value[(uint8_t)ch]; }

// Decodes 2*n hex digits into n bytes; false (out partly written) on a non-digit.
bool DecodeHex(const char *text, uint8_t *out, size_t n);

// Writes the 2*n hex digits of n bytes; returns the end.
char *EncodeHex(char *to, const uint8_t *data, size_t n);

// Writes value in hex without leading zeros; returns the end.
char *EncodeNumber(char *to, uint32_t value);

// A monotonic deadline ms milliseconds from now, in nanoseconds.
int64_t DeadlineAfter(int ms);

// Milliseconds left until deadline, rounded up; 0 when it has passed.
int MsLeft(int64_t deadline);

// Records "address: message" in c->error and closes the connection unless
// status is RSP_ETARGET, RSP_ERUNNING or RSP_EARG. Returns status.
int RspFail(RspClient *c, int status, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Bytes quoted in messages: printable, at most 40 characters and "...".
// buffer holds at least 44 bytes. Returns buffer.
const char *Shown(const char *bytes, size_t n, char *buffer);

// The last packet sent (c->out) quoted as by Shown.
const char *ShownCommand(const RspClient *c, char *buffer);

// Sends length bytes, waiting for room until the deadline. Fails (closed)
// with RSP_ECLOSED or RSP_ETIMEOUT.
int SendBytes(RspClient *c, const void *data, size_t length, int64_t deadline);

// Frames the payload already written at c->out + 1 (payloadLength bytes,
// escaped, within the packet size) and sends it. Fails like SendBytes.
int SendFramed(RspClient *c, size_t payloadLength);

// Escapes payload into c->out and sends it. RSP_EARG (nothing sent, the
// connection kept) when the escaped payload passes the packet size.
int SendPacket(RspClient *c, const char *payload, size_t length);

// A stop reply: T or S with two hex digits of signal (S nothing more), W or
// X with two hex digits and nothing or ";..." after them.
bool ParseStop(const char *p, size_t n, RspStop *stop);

// An error reply: 'E' and two hex digits, or "E." and a text.
bool IsErrorReply(const char *p, size_t n);

enum Expect { kAckOnly, kReply, kStopReply };

// Waits for the acknowledgement of the packet in c->out (retransmitting it
// on '-', at most kRetries times) and, unless expect is kAckOnly, for its
// reply, left in c->payload. Stop replies that are not the reply are kept
// (lastStop, stopPending, running = false) and console output and
// notifications are skipped meanwhile. A reply arriving before the
// acknowledgement implies it. Fails (closed) on time-out, a closed
// connection or a protocol fault.
int AwaitReply(RspClient *c, Expect expect);

// SendPacket, then AwaitReply.
int Transact(RspClient *c, const char *payload, size_t length, Expect expect);

enum StopWait {
    kBufferedOnly,   // only the bytes already received (no system call); a stop is kept
    kUntilDeadline,  // a stop is kept; a time-out is no failure
    kInterrupted,    // the stop answers an interrupt: lastStop only; a time-out fails
};

// Waits for a stop reply from a running target, skipping console output.
// Any other packet is a protocol fault (closed). Returns 0 also when none came
// (except kInterrupted).
int AwaitStop(RspClient *c, int64_t deadline, StopWait how);

}  // namespace rsp

#endif
