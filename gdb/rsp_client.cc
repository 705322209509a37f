// rsp_client.cc - the GDB remote serial protocol client (see rsp_client.h).
#include "rsp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kDefaultTimeoutMs = 2000;
constexpr int kRetries = 3;                      // retransmissions asked for or made per packet
constexpr uint32_t kDefaultPacketSize = 400;     // when qSupported offers none
constexpr uint32_t kMinPacketSize = 64;          // room for any packet this client builds
constexpr uint32_t kMaxPacketSize = kRspBufferSize - 4;  // a whole packet fits the receive buffer
constexpr uint32_t kDefaultMemoryChunk = 2048;   // QEMU answers longer 'm' with E22
constexpr uint32_t kMemoryHeader = 19;           // "M" + 8 digits + "," + 8 digits + ":"
constexpr size_t kShownCommand = 40;             // characters of a command quoted in messages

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

constexpr HexTables kHex = MakeHexTables();

inline int HexValue(uint8_t ch) { return kHex.value[ch]; }

// Decodes 2*n hex digits into n bytes; false (out partly written) on a non-digit.
bool DecodeHex(const char *text, uint8_t *out, size_t n) {
    const uint8_t *p = (const uint8_t *)text;
    for (size_t i = 0; i < n; ++i) {
        int hi = kHex.value[p[2 * i]], lo = kHex.value[p[2 * i + 1]];
        if ((hi | lo) < 0) return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

// Writes the 2*n hex digits of n bytes; returns the end.
char *EncodeHex(char *to, const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; ++i, to += 2) {
        to[0] = kHex.pair[data[i]][0];
        to[1] = kHex.pair[data[i]][1];
    }
    return to;
}

// Writes value in hex without leading zeros; returns the end.
char *EncodeNumber(char *to, uint32_t value) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    while (n) *to++ = digits[--n];
    return to;
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t DeadlineAfter(int ms) { return NowNs() + (int64_t)ms * 1000000; }

// Milliseconds left until deadline, rounded up; 0 when it has passed.
int MsLeft(int64_t deadline) {
    int64_t left = deadline - NowNs();
    if (left <= 0) return 0;
    int64_t ms = (left + 999999) / 1000000;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

bool KeepsConnection(int status) { return status == RSP_ETARGET || status == RSP_ERUNNING || status == RSP_EARG; }

// Records "address: message" in c->error and closes the connection unless
// the failure leaves the stream in step. Returns status.
int Fail(RspClient *c, int status, const char *format, ...) __attribute__((format(printf, 3, 4)));
int Fail(RspClient *c, int status, const char *format, ...) {
    int n = std::snprintf(c->error, sizeof c->error, "%s: ", c->address[0] ? c->address : "(no address)");
    if (n < 0 || (size_t)n >= sizeof c->error) n = 0;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(c->error + n, sizeof c->error - (size_t)n, format, ap);
    va_end(ap);
    if (!KeepsConnection(status)) RspClose(c);
    return status;
}

// The packet in c->out (escaped payload between '$' and '#') as quoted in
// messages: printable, at most kShownCommand characters.
const char *ShownCommand(const RspClient *c, char *buffer, size_t size) {
    size_t n = c->outLength >= 4 ? c->outLength - 4 : 0;
    size_t shown = n > kShownCommand ? kShownCommand : n;
    if (shown + 4 > size) shown = size - 4;
    for (size_t i = 0; i < shown; ++i) {
        uint8_t ch = c->out[1 + i];
        buffer[i] = ch >= 0x20 && ch < 0x7f ? (char)ch : '.';
    }
    std::strcpy(buffer + shown, shown < n ? "..." : "");
    return buffer;
}

// A payload quoted in messages, like ShownCommand.
const char *ShownPayload(const char *payload, size_t n, char *buffer, size_t size) {
    size_t shown = n > kShownCommand ? kShownCommand : n;
    if (shown + 4 > size) shown = size - 4;
    for (size_t i = 0; i < shown; ++i) {
        uint8_t ch = (uint8_t)payload[i];
        buffer[i] = ch >= 0x20 && ch < 0x7f ? (char)ch : '.';
    }
    std::strcpy(buffer + shown, shown < n ? "..." : "");
    return buffer;
}

// Sends length bytes, waiting for room until the deadline. Fails (closed)
// with RSP_ECLOSED or RSP_ETIMEOUT.
int SendBytes(RspClient *c, const void *data, size_t length, int64_t deadline) {
    const uint8_t *p = (const uint8_t *)data;
    while (length > 0) {
        ssize_t n = send(c->fd, p, length, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            length -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd = {c->fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, MsLeft(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return Fail(c, RSP_ETIMEOUT, "could not send within %d ms", c->timeoutMs);
            if (ready < 0) return Fail(c, RSP_ECLOSED, "poll: %s", std::strerror(errno));
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Fail(c, RSP_ECLOSED, "connection closed by the server");
        return Fail(c, RSP_ECLOSED, "send: %s", n < 0 ? std::strerror(errno) : "no progress");
    }
    return RSP_OK;
}

// Frames the payload already written at c->out + 1 (payloadLength bytes,
// escaped) with '$', '#' and the checksum, and sends it. Fails like SendBytes.
int SendFramed(RspClient *c, size_t payloadLength) {
    uint8_t sum = 0;
    for (size_t i = 1; i <= payloadLength; ++i) sum = (uint8_t)(sum + c->out[i]);
    c->out[0] = '$';
    c->out[payloadLength + 1] = '#';
    c->out[payloadLength + 2] = (uint8_t)kHex.pair[sum][0];
    c->out[payloadLength + 3] = (uint8_t)kHex.pair[sum][1];
    c->outLength = payloadLength + 4;
    ++c->packetsSent;
    return SendBytes(c, c->out, c->outLength, DeadlineAfter(c->timeoutMs));
}

// Escapes payload into c->out and sends it. RSP_EARG (nothing sent, the
// connection kept) when the escaped payload passes the packet size.
int SendPacket(RspClient *c, const char *payload, size_t length) {
    size_t n = 0;
    const size_t limit = c->packetSize;
    for (size_t i = 0; i < length; ++i) {
        uint8_t ch = (uint8_t)payload[i];
        bool escape = ch == '#' || ch == '$' || ch == '}' || ch == '*';
        if (n + (escape ? 2 : 1) > limit) {
            char shown[64];
            return Fail(c, RSP_EARG, "packet '%s' longer than the server's packet size %u",
                        ShownPayload(payload, length, shown, sizeof shown), (unsigned)limit);
        }
        if (escape) {
            c->out[1 + n++] = '}';
            c->out[1 + n++] = ch ^ 0x20;
        } else {
            c->out[1 + n++] = ch;
        }
    }
    return SendFramed(c, n);
}

// Undoes escapes and run-length encoding of raw[0..n) into c->payload.
// False (payload undefined) on a broken sequence or a result that does not fit.
bool DecodePayload(RspClient *c, const uint8_t *raw, size_t n) {
    char *out = c->payload;
    size_t len = 0;
    const size_t cap = sizeof c->payload - 1;
    for (size_t i = 0; i < n; ++i) {
        uint8_t ch = raw[i];
        if (ch == '}') {
            if (++i == n || len == cap) return false;
            out[len++] = (char)(raw[i] ^ 0x20);
        } else if (ch == '*') {
            if (++i == n || len == 0 || raw[i] < 29) return false;
            size_t repeat = (size_t)raw[i] - 29;
            if (repeat > cap - len) return false;
            std::memset(out + len, out[len - 1], repeat);
            len += repeat;
        } else {
            if (len == cap) return false;
            out[len++] = (char)ch;
        }
    }
    out[len] = 0;
    c->payloadLength = len;
    return true;
}

enum Item { kNeedMore, kAck, kNak, kPacket, kFailed };

// Takes the next item from the receive buffer: an acknowledgement byte (only
// when acks are awaited; otherwise it is a stray byte), or a packet with a
// good checksum, acknowledged and decoded into c->payload. Bad checksums are
// answered with '-'; notifications ('%') and stray bytes are skipped.
// kFailed (status in *status, connection closed) on garbage, too many bad
// checksums, broken escapes or a packet larger than the buffer.
Item NextItem(RspClient *c, bool acksAwaited, int *status) {
    const uint32_t strayLimit = c->packetSize + 4;
    while (c->inStart < c->inEnd) {
        uint8_t *start = c->in + c->inStart;
        uint8_t ch = *start;
        if (ch == '$' || ch == '%') {
            size_t avail = c->inEnd - c->inStart;
            uint8_t *hash = (uint8_t *)std::memchr(start + 1, '#', avail - 1);
            if (!hash) {
                if (avail >= sizeof c->in) {
                    *status = Fail(c, RSP_EPROTOCOL, "packet longer than %zu bytes", sizeof c->in);
                    return kFailed;
                }
                return kNeedMore;
            }
            size_t payloadLength = (size_t)(hash - start - 1);
            if (payloadLength + 4 > avail) return kNeedMore;
            uint8_t sum = 0;
            for (size_t i = 0; i < payloadLength; ++i) sum = (uint8_t)(sum + start[1 + i]);
            int hi = HexValue(hash[1]), lo = HexValue(hash[2]);
            bool good = hi >= 0 && lo >= 0 && (uint8_t)(hi << 4 | lo) == sum;
            c->inStart += payloadLength + 4;
            if (ch == '%') continue;  // a notification: never acknowledged, nothing this client asked for
            if (!good) {
                if (c->noAck) {
                    *status = Fail(c, RSP_EPROTOCOL, "bad checksum (no retransmission without acknowledgements)");
                    return kFailed;
                }
                if (++c->badChecksums > (uint32_t)kRetries) {
                    *status = Fail(c, RSP_EPROTOCOL, "bad checksum %u times in a row", (unsigned)c->badChecksums);
                    return kFailed;
                }
                *status = SendBytes(c, "-", 1, DeadlineAfter(c->timeoutMs));
                if (*status != RSP_OK) return kFailed;
                continue;
            }
            c->badChecksums = 0;
            c->strayBytes = 0;
            if (!c->noAck) {
                *status = SendBytes(c, "+", 1, DeadlineAfter(c->timeoutMs));
                if (*status != RSP_OK) return kFailed;
            }
            if (!DecodePayload(c, start + 1, payloadLength)) {
                *status = Fail(c, RSP_EPROTOCOL, "broken escape or run-length sequence, or a packet decoding past %zu bytes",
                               sizeof c->payload - 1);
                return kFailed;
            }
            return kPacket;
        }
        if (acksAwaited && (ch == '+' || ch == '-')) {
            ++c->inStart;
            if (ch == '+') c->strayBytes = 0;
            return ch == '+' ? kAck : kNak;
        }
        // Stray bytes up to the next possible packet start.
        size_t skip = 1;
        while (c->inStart + skip < c->inEnd) {
            uint8_t next = c->in[c->inStart + skip];
            if (next == '$' || next == '%' || (acksAwaited && (next == '+' || next == '-'))) break;
            ++skip;
        }
        c->inStart += skip;
        c->strayBytes += (uint32_t)skip;
        if (c->strayBytes > strayLimit) {
            *status = Fail(c, RSP_EPROTOCOL, "garbage instead of a packet");
            return kFailed;
        }
    }
    return kNeedMore;
}

// Reads what the socket has into the receive buffer, waiting until the
// deadline. Returns 1 when bytes came, 0 on time-out (connection kept), or
// a negative status (closed) when the server closed the connection.
int Fill(RspClient *c, int64_t deadline) {
    if (c->inStart == c->inEnd) {
        c->inStart = c->inEnd = 0;
    } else if (c->inEnd == sizeof c->in && c->inStart > 0) {
        std::memmove(c->in, c->in + c->inStart, c->inEnd - c->inStart);
        c->inEnd -= c->inStart;
        c->inStart = 0;
    }
    for (;;) {
        pollfd pfd = {c->fd, POLLIN, 0};
        int ready = poll(&pfd, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Fail(c, RSP_ECLOSED, "poll: %s", std::strerror(errno));
        if (ready == 0) return 0;
        ssize_t n = recv(c->fd, c->in + c->inEnd, sizeof c->in - c->inEnd, 0);
        if (n > 0) {
            c->inEnd += (size_t)n;
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        bool midPacket = c->inStart < c->inEnd && (c->in[c->inStart] == '$' || c->in[c->inStart] == '%');
        if (n == 0 || errno == ECONNRESET)
            return Fail(c, RSP_ECLOSED, "connection %s by the server%s", n == 0 ? "closed" : "reset",
                        midPacket ? " in the middle of a packet" : "");
        return Fail(c, RSP_ECLOSED, "recv: %s", std::strerror(errno));
    }
}

// A stop reply: T or S with two hex digits of signal (S nothing more), W or
// X with two hex digits and nothing or ";..." after them.
bool ParseStop(const char *p, size_t n, RspStop *stop) {
    if (n < 3) return false;
    char kind = p[0];
    if (kind != 'T' && kind != 'S' && kind != 'W' && kind != 'X') return false;
    int hi = HexValue((uint8_t)p[1]), lo = HexValue((uint8_t)p[2]);
    if (hi < 0 || lo < 0) return false;
    if (kind == 'S' && n != 3) return false;
    if ((kind == 'W' || kind == 'X') && n != 3 && p[3] != ';') return false;
    stop->kind = kind;
    stop->signal = (uint8_t)(hi << 4 | lo);
    return true;
}

// Console output: 'O' and an even number (at least two) of hex digits ("OK" is not).
bool IsConsoleOutput(const char *p, size_t n) {
    if (n < 3 || p[0] != 'O' || (n - 1) % 2 != 0) return false;
    for (size_t i = 1; i < n; ++i)
        if (HexValue((uint8_t)p[i]) < 0) return false;
    return true;
}

// An error reply: 'E' and two hex digits, or "E." and a text.
bool IsErrorReply(const char *p, size_t n) {
    if (n >= 2 && p[0] == 'E' && p[1] == '.') return true;
    return n == 3 && p[0] == 'E' && HexValue((uint8_t)p[1]) >= 0 && HexValue((uint8_t)p[2]) >= 0;
}

void KeepStop(RspClient *c, const RspStop &stop) {
    c->lastStop = stop;
    c->stopPending = true;
    c->running = false;
}

enum Expect { kAckOnly, kReply, kStopReply };

// Waits for the acknowledgement of the packet in c->out (retransmitting it
// on '-', at most kRetries times) and, unless expect is kAckOnly, for its
// reply, left in c->payload. Stop replies that are not the reply are kept
// and console output is skipped meanwhile. A reply arriving before the
// acknowledgement implies it. Fails (closed) on time-out, a closed
// connection or a protocol fault.
int AwaitReply(RspClient *c, Expect expect) {
    bool acked = c->noAck;
    if (acked && expect == kAckOnly) return RSP_OK;
    int naks = 0;
    int64_t deadline = DeadlineAfter(c->timeoutMs);
    char shown[64];
    for (;;) {
        int status = RSP_OK;
        Item item = NextItem(c, !acked, &status);
        switch (item) {
        case kFailed:
            return status;
        case kNeedMore: {
            int got = Fill(c, deadline);
            if (got < 0) return got;
            if (got == 0)
                return Fail(c, RSP_ETIMEOUT, "no %s '%s' within %d ms", acked ? "reply to" : "acknowledgement of",
                            ShownCommand(c, shown, sizeof shown), c->timeoutMs);
            break;
        }
        case kAck:
            acked = true;
            if (expect == kAckOnly) return RSP_OK;
            deadline = DeadlineAfter(c->timeoutMs);
            break;
        case kNak:
            if (++naks > kRetries)
                return Fail(c, RSP_EPROTOCOL, "'%s' refused %d times (bad checksum at the server)",
                            ShownCommand(c, shown, sizeof shown), naks);
            status = SendBytes(c, c->out, c->outLength, DeadlineAfter(c->timeoutMs));
            if (status != RSP_OK) return status;
            deadline = DeadlineAfter(c->timeoutMs);
            break;
        case kPacket: {
            if (IsConsoleOutput(c->payload, c->payloadLength)) break;
            RspStop stop;
            bool isStop = ParseStop(c->payload, c->payloadLength, &stop);
            if (isStop && expect != kStopReply) {
                KeepStop(c, stop);
                break;
            }
            if (expect == kAckOnly) {
                char got[64];
                return Fail(c, RSP_EPROTOCOL, "unexpected reply '%s' to '%s'",
                            ShownPayload(c->payload, c->payloadLength, got, sizeof got),
                            ShownCommand(c, shown, sizeof shown));
            }
            if (isStop) {
                c->lastStop = stop;
                c->running = false;
            }
            return RSP_OK;
        }
        }
    }
}

// Sends payload and waits for what expect says. Fails like SendPacket and AwaitReply.
int Transact(RspClient *c, const char *payload, size_t length, Expect expect) {
    int status = SendPacket(c, payload, length);
    return status != RSP_OK ? status : AwaitReply(c, expect);
}

// Waits for a stop reply until the deadline, skipping console output. A
// time-out is RSP_ETIMEOUT (closed) when timeoutIsError, else 0. Any other
// packet is a protocol fault.
int AwaitStop(RspClient *c, int64_t deadline, bool timeoutIsError, bool keep) {
    for (;;) {
        int status = RSP_OK;
        Item item = NextItem(c, false, &status);
        if (item == kFailed) return status;
        if (item == kPacket) {
            if (IsConsoleOutput(c->payload, c->payloadLength)) continue;
            RspStop stop;
            if (ParseStop(c->payload, c->payloadLength, &stop)) {
                if (keep) {
                    KeepStop(c, stop);
                } else {
                    c->lastStop = stop;
                    c->running = false;
                }
                return RSP_OK;
            }
            char got[64];
            return Fail(c, RSP_EPROTOCOL, "unexpected packet '%s' while the target runs",
                        ShownPayload(c->payload, c->payloadLength, got, sizeof got));
        }
        int got = Fill(c, deadline);
        if (got < 0) return got;
        if (got == 0) {
            if (!timeoutIsError) return RSP_OK;
            return Fail(c, RSP_ETIMEOUT, "no stop reply to the interrupt within %d ms", c->timeoutMs);
        }
    }
}

// Processes the bytes already received, without a system call: stop
// replies in them are kept. Fails like AwaitStop.
int TakeBuffered(RspClient *c) {
    while (c->running && c->inStart < c->inEnd) {
        int status = RSP_OK;
        Item item = NextItem(c, false, &status);
        if (item == kFailed) return status;
        if (item == kNeedMore) break;
        if (IsConsoleOutput(c->payload, c->payloadLength)) continue;
        RspStop stop;
        if (!ParseStop(c->payload, c->payloadLength, &stop)) {
            char got[64];
            return Fail(c, RSP_EPROTOCOL, "unexpected packet '%s' while the target runs",
                        ShownPayload(c->payload, c->payloadLength, got, sizeof got));
        }
        KeepStop(c, stop);
    }
    return RSP_OK;
}

// Commands whose reply is a stop reply.
bool ExpectsStop(const char *p, size_t n) {
    if (n == 0) return false;
    if (p[0] == '?' || p[0] == 'c' || p[0] == 'C' || p[0] == 's' || p[0] == 'S') return true;
    return n >= 6 && std::memcmp(p, "vCont;", 6) == 0;
}

// Checks that the client is connected and may send to the target now.
int CheckReady(RspClient *c, bool whileRunningRefused) {
    if (c->fd < 0) return Fail(c, RSP_ECLOSED, "not connected");
    if (whileRunningRefused && c->running && !c->memoryWhileRunning)
        return Fail(c, RSP_ERUNNING, "the target runs and this server takes no packets while it runs");
    return RSP_OK;
}

// Parses "a.b.c.d:port" or "[v6]:port" into *address; false when malformed.
bool ParseAddress(const char *text, sockaddr_storage *address, socklen_t *length) {
    const char *colon;
    char host[64];
    size_t hostLength;
    bool v6 = text[0] == '[';
    if (v6) {
        const char *close = std::strchr(text, ']');
        if (!close || close[1] != ':') return false;
        hostLength = (size_t)(close - text - 1);
        std::memcpy(host, text + 1, hostLength < sizeof host ? hostLength : 0);
        colon = close + 1;
    } else {
        colon = std::strrchr(text, ':');
        if (!colon) return false;
        hostLength = (size_t)(colon - text);
        std::memcpy(host, text, hostLength < sizeof host ? hostLength : 0);
    }
    if (hostLength == 0 || hostLength >= sizeof host) return false;
    host[hostLength] = 0;
    const char *p = colon + 1;
    if (*p == 0) return false;
    unsigned long port = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        port = port * 10 + (unsigned long)(*p - '0');
        if (port > 65535) return false;
    }
    if (port == 0) return false;
    std::memset(address, 0, sizeof *address);
    if (v6) {
        sockaddr_in6 *a = (sockaddr_in6 *)address;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        if (inet_pton(AF_INET6, host, &a->sin6_addr) != 1) return false;
        *length = sizeof *a;
    } else {
        sockaddr_in *a = (sockaddr_in *)address;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, host, &a->sin_addr) != 1) return false;
        *length = sizeof *a;
    }
    return true;
}

// Opens the TCP connection within c->timeoutMs. Fails with RSP_ECONNECT (closed).
int OpenSocket(RspClient *c, const sockaddr_storage *address, socklen_t length) {
    c->fd = socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return Fail(c, RSP_ECONNECT, "socket: %s", std::strerror(errno));
    int one = 1;
    // Packets are small and each waits for an answer: no coalescing delay.
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(c->fd, (const sockaddr *)address, length);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        int64_t deadline = DeadlineAfter(c->timeoutMs);
        for (;;) {
            pollfd pfd = {c->fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, MsLeft(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return Fail(c, RSP_ECONNECT, "no connection within %d ms", c->timeoutMs);
            if (ready < 0) return Fail(c, RSP_ECONNECT, "poll: %s", std::strerror(errno));
            break;
        }
        socklen_t size = sizeof error;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    if (error == ECONNREFUSED) return Fail(c, RSP_ECONNECT, "connection refused");
    if (error != 0) return Fail(c, RSP_ECONNECT, "connect: %s", std::strerror(error));
    return RSP_OK;
}

// Takes PacketSize and QStartNoAckMode from a qSupported reply in c->payload.
void ReadFeatures(RspClient *c, bool *offersNoAck) {
    const char *p = c->payload;
    const char *end = p + c->payloadLength;
    while (p < end) {
        const char *semi = (const char *)std::memchr(p, ';', (size_t)(end - p));
        size_t n = semi ? (size_t)(semi - p) : (size_t)(end - p);
        if (n == 16 && std::memcmp(p, "QStartNoAckMode+", 16) == 0) *offersNoAck = true;
        if (n > 11 && std::memcmp(p, "PacketSize=", 11) == 0) {
            uint64_t size = 0;
            bool ok = true;
            for (size_t i = 11; i < n && ok; ++i) {
                int v = HexValue((uint8_t)p[i]);
                ok = v >= 0;
                if (ok && size <= kMaxPacketSize) size = size << 4 | (uint64_t)v;
            }
            if (ok && size > 0) {
                if (size > kMaxPacketSize) size = kMaxPacketSize;
                if (size < kMinPacketSize) size = kMinPacketSize;
                c->packetSize = (uint32_t)size;
            }
        }
        p += n + 1;
    }
}

// Bytes per 'm' (its reply of 2n digits fits the packet size) or 'M' (its
// header and 2n digits fit), both within maxMemoryChunk.
uint32_t MemoryChunk(const RspClient *c, bool write) {
    uint32_t fit = write ? (c->packetSize - kMemoryHeader) / 2 : c->packetSize / 2;
    uint32_t chunk = c->maxMemoryChunk < fit ? c->maxMemoryChunk : fit;
    return chunk ? chunk : 1;
}

// Checks a memory range: a pointer when length > 0, no wrap past 0xffffffff.
int CheckRange(RspClient *c, uint32_t address, const void *p, uint32_t length) {
    if (length > 0 && !p) return Fail(c, RSP_EARG, "no buffer for %u bytes", (unsigned)length);
    if ((uint64_t)address + length > 0x100000000ull)
        return Fail(c, RSP_EARG, "range 0x%08x+%u passes the end of the address space", (unsigned)address,
                    (unsigned)length);
    return RSP_OK;
}

}  // namespace

void RspInit(RspClient *c) {
    std::memset(c, 0, offsetof(RspClient, in));
    c->fd = -1;
    c->timeoutMs = kDefaultTimeoutMs;
    c->packetSize = kDefaultPacketSize;
    c->maxMemoryChunk = kDefaultMemoryChunk;
    c->inStart = c->inEnd = 0;
    c->strayBytes = c->badChecksums = 0;
    c->payload[0] = 0;
    c->payloadLength = 0;
    c->outLength = 0;
}

void RspClose(RspClient *c) {
    if (c->fd < 0) return;
    close(c->fd);
    c->fd = -1;
    c->inStart = c->inEnd = 0;
    c->running = false;
}

int RspConnect(RspClient *c, const char *hostPort, int timeoutMs) {
    if (!c) return RSP_EARG;
    if (c->fd >= 0) return Fail(c, RSP_EARG, "already connected");
    if (!hostPort || std::strlen(hostPort) >= sizeof c->address) {
        c->address[0] = 0;
        return Fail(c, RSP_EARG, "no address or one longer than %zu characters", sizeof c->address - 1);
    }
    std::strcpy(c->address, hostPort);
    if (timeoutMs <= 0) return Fail(c, RSP_EARG, "time-out of %d ms", timeoutMs);
    sockaddr_storage address;
    socklen_t length = 0;
    if (!ParseAddress(hostPort, &address, &length))
        return Fail(c, RSP_EARG, "not a numeric address and port (a.b.c.d:port or [v6]:port)");
    c->timeoutMs = timeoutMs;
    c->packetSize = kDefaultPacketSize;
    c->running = false;
    c->noAck = false;
    c->lastStop = RspStop{0, 0};
    c->stopPending = false;
    c->inStart = c->inEnd = 0;
    c->strayBytes = c->badChecksums = 0;
    c->error[0] = 0;
    int status = OpenSocket(c, &address, length);
    if (status != RSP_OK) return status;

    status = Transact(c, "qSupported", 10, kReply);
    if (status != RSP_OK) return status;
    bool offersNoAck = false;
    if (!IsErrorReply(c->payload, c->payloadLength)) ReadFeatures(c, &offersNoAck);
    if (offersNoAck) {
        status = Transact(c, "QStartNoAckMode", 15, kReply);
        if (status != RSP_OK) return status;
        c->noAck = c->payloadLength == 2 && std::memcmp(c->payload, "OK", 2) == 0;
    }
    status = Transact(c, "?", 1, kStopReply);
    if (status != RSP_OK) return status;
    if (IsErrorReply(c->payload, c->payloadLength)) {
        Fail(c, RSP_ETARGET, "'%s' in reply to '?'", c->payload);
        RspClose(c);
        return RSP_ETARGET;
    }
    return RSP_OK;
}

int RspCommand(RspClient *c, const char *payload, size_t length, char *reply, size_t replySize) {
    if (!c) return RSP_EARG;
    if ((!payload && length > 0) || !reply || replySize == 0) return Fail(c, RSP_EARG, "no payload or reply buffer");
    int status = CheckReady(c, true);
    if (status != RSP_OK) return status;
    status = Transact(c, payload, length, ExpectsStop(payload, length) ? kStopReply : kReply);
    if (status != RSP_OK) return status;
    if (c->payloadLength + 1 > replySize) {
        char shown[64];
        return Fail(c, RSP_EPROTOCOL, "reply of %zu bytes to '%s' does not fit %zu", c->payloadLength,
                    ShownCommand(c, shown, sizeof shown), replySize - 1);
    }
    std::memcpy(reply, c->payload, c->payloadLength + 1);
    c->replyLength = c->payloadLength;
    if (IsErrorReply(c->payload, c->payloadLength)) {
        char shown[64], got[64];
        return Fail(c, RSP_ETARGET, "'%s' in reply to '%s'", ShownPayload(c->payload, c->payloadLength, got, sizeof got),
                    ShownCommand(c, shown, sizeof shown));
    }
    return RSP_OK;
}

int RspReadMemory(RspClient *c, uint32_t address, void *out, uint32_t length) {
    if (!c) return RSP_EARG;
    int status = CheckRange(c, address, out, length);
    if (status == RSP_OK) status = CheckReady(c, true);
    if (status != RSP_OK) return status;
    uint8_t *to = (uint8_t *)out;
    const uint32_t chunk = MemoryChunk(c, false);
    char command[24];
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < chunk ? length - done : chunk;
        char *p = command;
        *p++ = 'm';
        p = EncodeNumber(p, address + done);
        *p++ = ',';
        p = EncodeNumber(p, n);
        status = Transact(c, command, (size_t)(p - command), kReply);
        if (status != RSP_OK) return status;
        if (c->payloadLength == 2 * (size_t)n && DecodeHex(c->payload, to + done, n)) {
            done += n;
            continue;
        }
        char shown[64], got[64];
        if (IsErrorReply(c->payload, c->payloadLength))
            return Fail(c, RSP_ETARGET, "'%s' in reply to '%s'", ShownPayload(c->payload, c->payloadLength, got, sizeof got),
                        ShownCommand(c, shown, sizeof shown));
        return Fail(c, RSP_EPROTOCOL, "reply '%s' to '%s' is not %u hex bytes",
                    ShownPayload(c->payload, c->payloadLength, got, sizeof got), ShownCommand(c, shown, sizeof shown),
                    (unsigned)n);
    }
    return RSP_OK;
}

int RspWriteMemory(RspClient *c, uint32_t address, const void *data, uint32_t length) {
    if (!c) return RSP_EARG;
    int status = CheckRange(c, address, data, length);
    if (status == RSP_OK) status = CheckReady(c, true);
    if (status != RSP_OK) return status;
    const uint8_t *from = (const uint8_t *)data;
    const uint32_t chunk = MemoryChunk(c, true);
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < chunk ? length - done : chunk;
        // Hex digits need no escaping: the packet is built in place.
        char *start = (char *)c->out + 1;
        char *p = start;
        *p++ = 'M';
        p = EncodeNumber(p, address + done);
        *p++ = ',';
        p = EncodeNumber(p, n);
        *p++ = ':';
        p = EncodeHex(p, from + done, n);
        status = SendFramed(c, (size_t)(p - start));
        if (status == RSP_OK) status = AwaitReply(c, kReply);
        if (status != RSP_OK) return status;
        if (c->payloadLength == 2 && std::memcmp(c->payload, "OK", 2) == 0) {
            done += n;
            continue;
        }
        char shown[64], got[64];
        if (IsErrorReply(c->payload, c->payloadLength))
            return Fail(c, RSP_ETARGET, "'%s' in reply to '%s'", ShownPayload(c->payload, c->payloadLength, got, sizeof got),
                        ShownCommand(c, shown, sizeof shown));
        return Fail(c, RSP_EPROTOCOL, "reply '%s' to '%s' is not OK",
                    ShownPayload(c->payload, c->payloadLength, got, sizeof got), ShownCommand(c, shown, sizeof shown));
    }
    return RSP_OK;
}

int RspHalt(RspClient *c) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    if (status == RSP_OK) status = TakeBuffered(c);
    if (status != RSP_OK || !c->running) return status;
    const uint8_t interrupt = 0x03;
    status = SendBytes(c, &interrupt, 1, DeadlineAfter(c->timeoutMs));
    if (status != RSP_OK) return status;
    return AwaitStop(c, DeadlineAfter(c->timeoutMs), true, false);
}

int RspContinue(RspClient *c) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    if (status != RSP_OK || c->running) return status;
    status = Transact(c, "c", 1, kAckOnly);
    if (status != RSP_OK) return status;
    // A stop reply kept while waiting for the acknowledgement came before
    // the target was resumed: it stays pending, but the target now runs.
    c->running = true;
    return RSP_OK;
}

int RspWaitStop(RspClient *c, int timeoutMs) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    if (status != RSP_OK || !c->running) return status;
    return AwaitStop(c, DeadlineAfter(timeoutMs < 0 ? 0 : timeoutMs), false, true);
}

bool RspTakeStop(RspClient *c, RspStop *stop) {
    if (!c || !c->stopPending) return false;
    if (stop) *stop = c->lastStop;
    c->stopPending = false;
    return true;
}

int RspMonitor(RspClient *c, const char *command) {
    if (!c) return RSP_EARG;
    if (!command) return Fail(c, RSP_EARG, "no monitor command");
    size_t n = std::strlen(command);
    if (6 + 2 * n > c->packetSize) return Fail(c, RSP_EARG, "monitor command of %zu characters too long", n);
    int status = CheckReady(c, true);
    if (status != RSP_OK) return status;
    char *start = (char *)c->out + 1;
    std::memcpy(start, "qRcmd,", 6);
    char *p = EncodeHex(start + 6, (const uint8_t *)command, n);
    status = SendFramed(c, (size_t)(p - start));
    if (status == RSP_OK) status = AwaitReply(c, kReply);
    if (status != RSP_OK) return status;
    const char *r = c->payload;
    size_t length = c->payloadLength;
    if (length == 2 && std::memcmp(r, "OK", 2) == 0) return RSP_OK;
    if (length == 0) return Fail(c, RSP_ETARGET, "monitor commands not supported (empty reply to qRcmd)");
    char got[64], shown[64];
    if (IsErrorReply(r, length))
        return Fail(c, RSP_ETARGET, "'%s' in reply to monitor command '%s'", ShownPayload(r, length, got, sizeof got),
                    ShownPayload(command, n, shown, sizeof shown));
    // A final reply of hex output instead of 'O' packets and OK.
    bool hex = length % 2 == 0;
    for (size_t i = 0; i < length && hex; ++i) hex = HexValue((uint8_t)r[i]) >= 0;
    if (hex) return RSP_OK;
    return Fail(c, RSP_EPROTOCOL, "reply '%s' to a monitor command", ShownPayload(r, length, got, sizeof got));
}

int RspDetach(RspClient *c) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    if (status != RSP_OK) return status;
    if (c->running && !c->memoryWhileRunning) {
        status = RspHalt(c);
        if (status != RSP_OK) return status;
    }
    static const char *const kForms[] = {"D", "D;1"};
    for (const char *form : kForms) {
        status = Transact(c, form, std::strlen(form), kReply);
        if (status != RSP_OK) return status;
        if (c->payloadLength == 2 && std::memcmp(c->payload, "OK", 2) == 0) {
            RspClose(c);
            return RSP_OK;
        }
        if (c->payloadLength != 0 && !IsErrorReply(c->payload, c->payloadLength)) break;
    }
    char got[64], shown[64];
    int result = c->payloadLength == 0 || IsErrorReply(c->payload, c->payloadLength) ? RSP_ETARGET : RSP_EPROTOCOL;
    Fail(c, result, "'%s' in reply to '%s'", ShownPayload(c->payload, c->payloadLength, got, sizeof got),
         ShownCommand(c, shown, sizeof shown));
    RspClose(c);
    return result;
}
