// rsp_stream.cc - the RSP client's byte stream (see rsp_stream.h).
#include "rsp_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rsp {

namespace {

// Turns the socket's byte stream into checked, decoded packets and sends framed ones. Transact
// passes a request to SendPacket, which escapes it into c->out, and SendFramed adds the frame
// before SendBytes writes it. AwaitReply then alternates NextItem, which parses what is buffered,
// with Fill, which reads more once NextItem returns kNeedMore; AwaitStop does the same for a
// running target. Both share the unparsed window in[inStart, inEnd), the payload, which the next
// packet overwrites, and the last frame in out, kept for resending and messages. Failures go
// through RspFail, which decides whether the connection closes.
constexpr size_t kShownBytes = 40;  // characters of a packet quoted in messages

// Undoes escapes and run-length encoding of raw[0..n) into c->payload.
// False (payload undefined) on a broken sequence or a result that does not fit.
bool DecodePayload(RspClient *c, const uint8_t *raw, size_t n) {
    char *out = c->payload;
    size_t len = 0;
    // One byte is held back for the NUL, so len may reach cap and the terminator still fits.
    const size_t cap = sizeof c->payload - 1;
    for (size_t i = 0; i < n; ++i) {
        uint8_t ch = raw[i];
        if (ch == '}') {
            // The byte after '}' is the original XOR 0x20, so '}' followed by 0x03 gives '#'
            // (0x23). An escape with nothing after it is broken.
            if (++i == n || len == cap) return false;
            out[len++] = (char)(raw[i] ^ 0x20);
        } else if (ch == '*') {
            // The byte after '*' is a count plus 29 and repeats the last decoded byte: in "0* "
            // the space (32) means 3 more, giving "0000". A run needs a byte before it, hence the
            // len == 0 test.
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

// kNeedMore means the buffer holds no complete item; the caller has to call Fill before asking
// again. After kFailed the caller returns the status as it stands.
enum Item { kNeedMore, kAck, kNak, kPacket, kFailed };

// Takes the next item from the receive buffer: an acknowledgement byte (only
// when acks are awaited; otherwise it is a stray byte), or a packet with a
// good checksum, acknowledged and decoded into c->payload. Bad checksums are
// answered with '-'; notifications ('%') and stray bytes are skipped.
// kFailed (status in *status, connection closed) on garbage (more stray
// bytes than a packet's worth), too many bad checksums, broken escapes or a
// packet larger than the buffer.
Item NextItem(RspClient *c, bool acksAwaited, int *status) {
    const uint32_t strayLimit = c->packetSize + 4;
    while (c->inStart < c->inEnd) {
        uint8_t *start = c->in + c->inStart;
        uint8_t ch = *start;
        if (ch == '$' || ch == '%') {
            size_t avail = c->inEnd - c->inStart;
            // A '#' inside a payload travels escaped, so the first one found ends the packet.
            // While it is missing, inStart stays put and the scan restarts from the packet's first
            // byte after the next read.
            uint8_t *hash = (uint8_t *)std::memchr(start + 1, '#', avail - 1);
            if (!hash) {
                if (avail >= sizeof c->in) {
                    *status = RspFail(c, RSP_EPROTOCOL, "packet longer than %zu bytes", sizeof c->in);
                    return kFailed;
                }
                return kNeedMore;
            }
            size_t payloadLength = (size_t)(hash - start - 1);
            // The 4 extra bytes are '$', '#' and two checksum digits. Without this test hash[1]
            // and hash[2] could lie past the received bytes.
            if (payloadLength + 4 > avail) return kNeedMore;
            // The checksum is the sum of the raw payload bytes modulo 256, taken before escapes
            // are undone: "OK" is 0x4f + 0x4b = 0x9a, sent as "$OK#9a".
            uint8_t sum = 0;
            for (size_t i = 0; i < payloadLength; ++i) sum = (uint8_t)(sum + start[1 + i]);
            int hi = kHex.value[hash[1]], lo = kHex.value[hash[2]];
            bool good = hi >= 0 && lo >= 0 && (uint8_t)(hi << 4 | lo) == sum;
            // The packet is consumed before it is judged, so a bad one is not parsed again when
            // its retransmission arrives. start stays valid below because the buffer is moved in
            // Fill, not here.
            c->inStart += payloadLength + 4;
            if (ch == '%') continue;  // a notification: never acknowledged, nothing this client asked for
            if (!good) {
                if (c->noAck) {
                    *status = RspFail(c, RSP_EPROTOCOL, "bad checksum (no retransmission without acknowledgements)");
                    return kFailed;
                }
                // The count grows over successive bad packets and is reset by a good one, so a
                // server that keeps sending damaged data cannot hold the caller in an endless '-'
                // exchange.
                if (++c->badChecksums > (uint32_t)kRetries) {
                    *status = RspFail(c, RSP_EPROTOCOL, "bad checksum %u times in a row", (unsigned)c->badChecksums);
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
                *status = RspFail(c, RSP_EPROTOCOL,
                                  "broken escape or run-length sequence, or a packet decoding past %zu bytes",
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
        // The skip stops at any byte the next pass could act on, including '+' and '-' while an
        // acknowledgement is due, so that garbage in front of an item does not swallow it.
        while (c->inStart + skip < c->inEnd) {
            uint8_t next = c->in[c->inStart + skip];
            if (next == '$' || next == '%' || (acksAwaited && (next == '+' || next == '-'))) break;
            ++skip;
        }
        c->inStart += skip;
        c->strayBytes += (uint32_t)skip;
        if (c->strayBytes > strayLimit) {
            *status = RspFail(c, RSP_EPROTOCOL, "garbage instead of a packet");
            return kFailed;
        }
    }
    return kNeedMore;
}

// Reads what the socket has into the receive buffer, waiting until the
// deadline. Returns 1 when bytes came, 0 on time-out (connection kept), or
// a negative status (closed) when the server closed the connection.
int Fill(RspClient *c, int64_t deadline) {
    // An empty window is rewound to the start at no cost. Bytes are moved only when the window
    // touches the end of the buffer with consumed space before it; otherwise recv would be given
    // no room and its 0 would read as a closed connection.
    if (c->inStart == c->inEnd) {
        c->inStart = c->inEnd = 0;
    } else if (c->inEnd == sizeof c->in && c->inStart > 0) {
        std::memmove(c->in, c->in + c->inStart, c->inEnd - c->inStart);
        c->inEnd -= c->inStart;
        c->inStart = 0;
    }
    for (;;) {
        pollfd pfd = {c->fd, POLLIN, 0};
        // The remaining time is worked out again on each pass, so signals and spurious wake-ups do
        // not extend the wait.
        int ready = poll(&pfd, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return RspFail(c, RSP_ECLOSED, "poll: %s", std::strerror(errno));
        if (ready == 0) return 0;
        ssize_t n = recv(c->fd, c->in + c->inEnd, sizeof c->in - c->inEnd, 0);
        if (n > 0) {
            c->inEnd += (size_t)n;
            return 1;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        bool midPacket = c->inStart < c->inEnd && (c->in[c->inStart] == '$' || c->in[c->inStart] == '%');
        if (n == 0 || errno == ECONNRESET)
            return RspFail(c, RSP_ECLOSED, "connection %s by the server%s", n == 0 ? "closed" : "reset",
                           midPacket ? " in the middle of a packet" : "");
        return RspFail(c, RSP_ECLOSED, "recv: %s", std::strerror(errno));
    }
}

// Console output: 'O' and an even number (at least two) of hex digits ("OK" is not).
bool IsConsoleOutput(const char *p, size_t n) {
    // "O4869" passes (four digits, the text "Hi"), while "OK" is too short and remains an ordinary
    // reply.
    if (n < 3 || p[0] != 'O' || (n - 1) % 2 != 0) return false;
    for (size_t i = 1; i < n; ++i)
        if (HexValue(p[i]) < 0) return false;
    return true;
}

// Records a stop that no caller is waiting for at this moment; stopPending marks it as not yet
// reported. Callers that consume the stop themselves set lastStop and running directly instead.
void KeepStop(RspClient *c, const RspStop &stop) {
    c->lastStop = stop;
    c->stopPending = true;
    c->running = false;
}

int64_t NowNs() {
    timespec ts;
    // The monotonic clock keeps deadlines correct when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool DecodeHex(const char *text, uint8_t *out, size_t n) {
    const uint8_t *p = (const uint8_t *)text;
    for (size_t i = 0; i < n; ++i) {
        int hi = kHex.value[p[2 * i]], lo = kHex.value[p[2 * i + 1]];
        // The OR is negative when either digit is invalid, so one test covers both. Bytes decoded
        // before the bad digit stay in out.
        if ((hi | lo) < 0) return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

char *EncodeHex(char *to, const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; ++i, to += 2) {
        to[0] = kHex.pair[data[i]][0];
        to[1] = kHex.pair[data[i]][1];
    }
    return to;
}

char *EncodeNumber(char *to, uint32_t value) {
    char digits[8];
    int n = 0;
    // Digits come out lowest first and are then copied in reverse: 0x120 collects '0', '2', '1'
    // and writes "120". The do-while makes zero one digit. At most 8 characters are written, with
    // no NUL; the caller continues from the returned pointer.
    do {
        digits[n++] = kHex.pair[value & 15][1];
        value >>= 4;
    } while (value);
    while (n) *to++ = digits[--n];
    return to;
}

int64_t DeadlineAfter(int ms) { return NowNs() + (int64_t)ms * 1000000; }

int MsLeft(int64_t deadline) {
    int64_t left = deadline - NowNs();
    if (left <= 0) return 0;
    // Rounds up, so 1500000 ns becomes 2 ms. Rounding down would turn the last fraction of a
    // millisecond into 0 and end the wait before the deadline.
    int64_t ms = (left + 999999) / 1000000;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

int RspFail(RspClient *c, int status, const char *format, ...) {
    int n = std::snprintf(c->error, sizeof c->error, "%s: ", c->address[0] ? c->address : "(no address)");
    if (n < 0 || (size_t)n >= sizeof c->error) n = 0;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(c->error + n, sizeof c->error - (size_t)n, format, ap);
    va_end(ap);
    // These three statuses leave the stream in step, so the connection survives them; after any
    // other, a late reply could be taken for the answer to the next command.
    if (status != RSP_ETARGET && status != RSP_ERUNNING && status != RSP_EARG) RspClose(c);
    return status;
}

const char *Shown(const char *bytes, size_t n, char *buffer) {
    size_t shown = n > kShownBytes ? kShownBytes : n;
    for (size_t i = 0; i < shown; ++i) {
        uint8_t ch = (uint8_t)bytes[i];
        buffer[i] = ch >= 0x20 && ch < 0x7f ? (char)ch : '.';
    }
    // buffer needs room for kShownBytes characters, the three dots and the NUL, 44 bytes in all;
    // the callers here pass 48.
    std::strcpy(buffer + shown, shown < n ? "..." : "");
    return buffer;
}

const char *ShownCommand(const RspClient *c, char *buffer) {
    // Skips the '$' and drops the 4 framing bytes, so messages quote the payload as it was sent,
    // escapes included.
    return Shown((const char *)c->out + 1, c->outLength >= 4 ? c->outLength - 4 : 0, buffer);
}

int SendBytes(RspClient *c, const void *data, size_t length, int64_t deadline) {
    const uint8_t *p = (const uint8_t *)data;
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process. send may take part of the data, so the loop goes on with the
        // rest.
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
            if (ready == 0) return RspFail(c, RSP_ETIMEOUT, "could not send within %d ms", c->timeoutMs);
            if (ready < 0) return RspFail(c, RSP_ECLOSED, "poll: %s", std::strerror(errno));
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return RspFail(c, RSP_ECLOSED, "connection closed by the server");
        return RspFail(c, RSP_ECLOSED, "send: %s", n < 0 ? std::strerror(errno) : "no progress");
    }
    return RSP_OK;
}

// Expects the payload already escaped at out[1..payloadLength], with out[0] left free for the '$'.
// The length must leave room for the 4 framing bytes in c->out.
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

int SendPacket(RspClient *c, const char *payload, size_t length) {
    size_t n = 0;
    const size_t limit = c->packetSize;
    for (size_t i = 0; i < length; ++i) {
        uint8_t ch = (uint8_t)payload[i];
        bool escape = ch == '#' || ch == '$' || ch == '}' || ch == '*';
        // The limit applies to the escaped length, so each escaped byte counts as two. Nothing has
        // been sent when this fails, which is why RSP_EARG can leave the connection open.
        if (n + (escape ? 2 : 1) > limit) {
            char shown[48];
            return RspFail(c, RSP_EARG, "packet '%s' longer than the server's packet size %u",
                           Shown(payload, length, shown), (unsigned)limit);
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

bool ParseStop(const char *p, size_t n, RspStop *stop) {
    if (n < 3) return false;
    char kind = p[0];
    if (kind != 'T' && kind != 'S' && kind != 'W' && kind != 'X') return false;
    int hi = HexValue(p[1]), lo = HexValue(p[2]);
    if (hi < 0 || lo < 0) return false;
    // 'S' carries just the signal, 'W' and 'X' may continue after a ';', and 'T' may be followed
    // by anything. None of the four letters is a hex digit, so hex memory data cannot be mistaken
    // for a stop.
    if (kind == 'S' && n != 3) return false;
    if ((kind == 'W' || kind == 'X') && n != 3 && p[3] != ';') return false;
    stop->kind = kind;
    stop->signal = (uint8_t)(hi << 4 | lo);
    return true;
}

bool IsErrorReply(const char *p, size_t n) {
    if (n >= 2 && p[0] == 'E' && p[1] == '.') return true;
    // The exact length matters: three characters cannot be whole hex bytes, so memory data that
    // starts with E is not read as an error.
    return n == 3 && p[0] == 'E' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0;
}

int AwaitReply(RspClient *c, Expect expect) {
    // Without acknowledgements the packet counts as acknowledged from the start, and NextItem then
    // treats '+' and '-' as stray bytes.
    bool acked = c->noAck;
    if (acked && expect == kAckOnly) return RSP_OK;
    int naks = 0;
    int64_t deadline = DeadlineAfter(c->timeoutMs);
    char shown[48], got[48];
    for (;;) {
        int status = RSP_OK;
        switch (NextItem(c, !acked, &status)) {
            case kFailed:
                return status;
            case kNeedMore: {
                int filled = Fill(c, deadline);
                if (filled < 0) return filled;
                if (filled == 0)
                    return RspFail(c, RSP_ETIMEOUT, "no %s '%s' within %d ms",
                                   acked ? "reply to" : "acknowledgement of", ShownCommand(c, shown), c->timeoutMs);
                break;
            }
            case kAck:
                acked = true;
                if (expect == kAckOnly) return RSP_OK;
                // The reply gets a full time-out of its own, counted from the acknowledgement.
                deadline = DeadlineAfter(c->timeoutMs);
                break;
            case kNak:
                if (++naks > kRetries)
                    return RspFail(c, RSP_EPROTOCOL, "'%s' refused %d times (bad checksum at the server)",
                                   ShownCommand(c, shown), naks);
                // Resends the stored frame unchanged, without going through SendFramed, so
                // packetsSent does not grow.
                status = SendBytes(c, c->out, c->outLength, DeadlineAfter(c->timeoutMs));
                if (status != RSP_OK) return status;
                deadline = DeadlineAfter(c->timeoutMs);
                break;
            case kPacket: {
                // Console output and kept stops do not renew the deadline, so a talkative server
                // cannot stretch the wait for the reply.
                if (IsConsoleOutput(c->payload, c->payloadLength)) break;
                RspStop stop;
                bool isStop = ParseStop(c->payload, c->payloadLength, &stop);
                // A stop that arrives ahead of an ordinary reply is set aside and the wait goes
                // on; when the command expects a stop, it falls through and becomes the reply.
                if (isStop && expect != kStopReply) {
                    KeepStop(c, stop);
                    break;
                }
                if (expect == kAckOnly)
                    return RspFail(c, RSP_EPROTOCOL, "unexpected reply '%s' to '%s'",
                                   Shown(c->payload, c->payloadLength, got), ShownCommand(c, shown));
                if (isStop) {
                    c->lastStop = stop;
                    c->running = false;
                }
                return RSP_OK;
            }
        }
    }
}

int Transact(RspClient *c, const char *payload, size_t length, Expect expect) {
    int status = SendPacket(c, payload, length);
    return status != RSP_OK ? status : AwaitReply(c, expect);
}

int AwaitStop(RspClient *c, int64_t deadline, StopWait how) {
    // A target that is not running has no stop to wait for, so the call returns RSP_OK without
    // touching the socket.
    while (c->running) {
        int status = RSP_OK;
        Item item = NextItem(c, false, &status);
        if (item == kFailed) return status;
        if (item == kPacket) {
            if (IsConsoleOutput(c->payload, c->payloadLength)) continue;
            RspStop stop;
            if (!ParseStop(c->payload, c->payloadLength, &stop)) {
                char got[48];
                return RspFail(c, RSP_EPROTOCOL, "unexpected packet '%s' while the target runs",
                               Shown(c->payload, c->payloadLength, got));
            }
            // The caller that sent the interrupt takes this stop itself, so stopPending stays as
            // it was; otherwise the same stop would be reported a second time.
            if (how == kInterrupted) {
                c->lastStop = stop;
                c->running = false;
            } else {
                KeepStop(c, stop);
            }
            return RSP_OK;
        }
        // Everything already received has been parsed by now; this mode ends here without reading
        // the socket.
        if (how == kBufferedOnly) return RSP_OK;
        int filled = Fill(c, deadline);
        if (filled < 0) return filled;
        // Silence is an error only after an interrupt, which must be answered. For a plain wait it
        // means the target is still running, and the connection stays open.
        if (filled == 0)
            return how == kInterrupted
                       ? RspFail(c, RSP_ETIMEOUT, "no stop reply to the interrupt within %d ms", c->timeoutMs)
                       : RSP_OK;
    }
    return RSP_OK;
}

}  // namespace rsp
