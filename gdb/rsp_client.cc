// rsp_client.cc - the GDB remote serial protocol client (see rsp_client.h): connection and operations.
#include "rsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rsp_stream.h"

using namespace rsp;

namespace {

// Only a starting value set by RspInit: RspConnect refuses a time-out of zero or less and stores
// the caller's own in its place.
constexpr int kDefaultTimeoutMs = 2000;
constexpr uint32_t kDefaultPacketSize = 400;             // when qSupported offers none
constexpr uint32_t kMinPacketSize = 64;                  // room for any packet this client builds
// The 4 bytes are the frame around a payload: '$', '#' and two checksum digits.
constexpr uint32_t kMaxPacketSize = kRspBufferSize - 4;  // a whole packet fits the receive buffer
constexpr uint32_t kDefaultMemoryChunk = 2048;           // QEMU answers longer 'm' with E22
constexpr uint32_t kMemoryHeader = 19;                   // "M" + 8 digits + "," + 8 digits + ":"

// Commands whose reply is a stop reply.
bool ExpectsStop(const char *p, size_t n) {
    // An empty payload has no first byte to test. RspCommand accepts one, so the check has to come
    // before p[0].
    if (n == 0) return false;
    if (p[0] == '?' || p[0] == 'c' || p[0] == 'C' || p[0] == 's' || p[0] == 'S') return true;
    // The semicolon matters: "vCont?" only asks which actions exist and gets an ordinary reply, so
    // it must not match here.
    return n >= 6 && std::memcmp(p, "vCont;", 6) == 0;
}

// Checks that the client is connected and may send to the target now.
int CheckReady(RspClient *c, bool whileRunningRefused) {
    if (c->fd < 0) return RspFail(c, RSP_ECLOSED, "not connected");
    // RspHalt, RspContinue, RspWaitStop and RspDetach pass false, as they have to work on a
    // running target. Packets for memory, raw commands and monitor commands pass true and are
    // refused here unless memoryWhileRunning is set.
    if (whileRunningRefused && c->running && !c->memoryWhileRunning)
        return RspFail(c, RSP_ERUNNING, "the target runs and this server takes no packets while it runs");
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
        // A host too long for the buffer is not copied at all. The length check after both
        // branches rejects it before host is terminated or read.
        std::memcpy(host, text + 1, hostLength < sizeof host ? hostLength : 0);
        colon = close + 1;
    } else {
        // The last colon separates the port. A v6 address written without brackets gets this far
        // too, but inet_pton for AF_INET then refuses it.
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
        // Tested after each digit, so port is at most 65535 before the next multiplication and a
        // long run of digits cannot overflow it.
        if (port > 65535) return false;
    }
    if (port == 0) return false;
    std::memset(address, 0, sizeof *address);
    if (v6) {
        sockaddr_in6 *a = (sockaddr_in6 *)address;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        // inet_pton takes numeric addresses only; host names are not looked up, so parsing does
        // not block on a resolver.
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
    // Non-blocking, so that connect returns at once and the wait happens in poll, where the
    // time-out can be applied.
    c->fd = socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return RspFail(c, RSP_ECONNECT, "socket: %s", std::strerror(errno));
    int one = 1;
    // Packets are small and each waits for an answer: no coalescing delay.
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(c->fd, (const sockaddr *)address, length);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        // Taken once, before the loop: a poll interrupted by a signal resumes with the time that
        // is left instead of a fresh time-out.
        int64_t deadline = DeadlineAfter(c->timeoutMs);
        for (;;) {
            pollfd pfd = {c->fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, MsLeft(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return RspFail(c, RSP_ECONNECT, "no connection within %d ms", c->timeoutMs);
            if (ready < 0) return RspFail(c, RSP_ECONNECT, "poll: %s", std::strerror(errno));
            break;
        }
        // POLLOUT reports that the attempt has ended, not that it succeeded. SO_ERROR gives the
        // outcome, with 0 for connected.
        socklen_t size = sizeof error;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    if (error == ECONNREFUSED) return RspFail(c, RSP_ECONNECT, "connection refused");
    if (error != 0) return RspFail(c, RSP_ECONNECT, "connect: %s", std::strerror(error));
    return RSP_OK;
}

// Takes PacketSize and QStartNoAckMode from a qSupported reply in c->payload.
void ReadFeatures(RspClient *c, bool *offersNoAck) {
    // Walks the reply item by item between semicolons. Unknown items are skipped, and an empty
    // reply leaves packetSize and *offersNoAck as they were.
    const char *p = c->payload;
    const char *end = p + c->payloadLength;
    while (p < end) {
        const char *semi = (const char *)std::memchr(p, ';', (size_t)(end - p));
        size_t n = semi ? (size_t)(semi - p) : (size_t)(end - p);
        if (n == 16 && std::memcmp(p, "QStartNoAckMode+", 16) == 0) *offersNoAck = true;
        // More than 11 characters means at least one digit follows the '='. The value is
        // hexadecimal: "PacketSize=1000" gives 4096 before the limits are applied.
        if (n > 11 && std::memcmp(p, "PacketSize=", 11) == 0) {
            uint64_t size = 0;
            bool ok = true;
            for (size_t i = 11; i < n && ok; ++i) {
                int v = HexValue((char)p[i]);
                ok = v >= 0;
                // Once size is past the maximum it stops growing, so a long number cannot
                // overflow, yet the remaining digits are still checked. A bad digit or a zero
                // value leaves the previous packetSize in force.
                if (ok && size <= kMaxPacketSize) size = size << 4 | (uint64_t)v;
            }
            if (ok && size > 0) {
                if (size > kMaxPacketSize) size = kMaxPacketSize;
                if (size < kMinPacketSize) size = kMinPacketSize;
                c->packetSize = (uint32_t)size;
            }
        }
        // Steps over the semicolon as well. After the last item this puts p past end, which
        // finishes the loop.
        p += n + 1;
    }
}

// Fails on the reply in c->payload to the packet in c->out: RSP_ETARGET
// for an error reply (the connection kept), else RSP_EPROTOCOL (closed),
// saying the reply is not what was expected.
int FailOnReply(RspClient *c, const char *expected) {
    char shown[48], got[48];
    Shown(c->payload, c->payloadLength, got);
    ShownCommand(c, shown);
    // An error reply is a proper answer, so requests and replies are still in step. Here expected
    // goes unused, which is why RspCommand can pass an empty text.
    if (IsErrorReply(c->payload, c->payloadLength)) return RspFail(c, RSP_ETARGET, "'%s' in reply to '%s'", got, shown);
    return RspFail(c, RSP_EPROTOCOL, "reply '%s' to '%s' is not %s", got, shown, expected);
}

// Bytes per 'm' (its reply of 2n digits fits the packet size) or 'M' (its
// header and 2n digits fit), both within maxMemoryChunk.
uint32_t MemoryChunk(const RspClient *c, bool write) {
    // The subtraction cannot wrap because ReadFeatures keeps packetSize at 64 or more. With the
    // default of 400, a write carries (400 - 19) / 2 = 190 bytes and a read 200.
    uint32_t fit = write ? (c->packetSize - kMemoryHeader) / 2 : c->packetSize / 2;
    uint32_t chunk = c->maxMemoryChunk < fit ? c->maxMemoryChunk : fit;
    // A maxMemoryChunk of 0 would make the read and write loops send zero-length requests without
    // advancing, so at least one byte is moved per packet.
    return chunk ? chunk : 1;
}

// Checks a memory range: a pointer when length > 0, no wrap past 0xffffffff.
int CheckRange(RspClient *c, uint32_t address, const void *p, uint32_t length) {
    if (length > 0 && !p) return RspFail(c, RSP_EARG, "no buffer for %u bytes", (unsigned)length);
    // The sum is made in 64 bits so that it cannot wrap. A range may end exactly at the top:
    // 0xfffffff0 with 16 bytes passes, with 17 it fails.
    if ((uint64_t)address + length > 0x100000000ull)
        return RspFail(c, RSP_EARG, "range 0x%08x+%u passes the end of the address space", (unsigned)address,
                       (unsigned)length);
    return RSP_OK;
}

}  // namespace

void RspInit(RspClient *c) {
    // Clears only the fields laid out before in, sparing the large buffers. A field placed from
    // there onward keeps its old content unless it is set by hand below.
    std::memset(c, 0, offsetof(RspClient, in));
    // 0 is a valid descriptor, so -1 marks a closed client. An open connection is not closed here,
    // so initialise a client before its first connect, not during use.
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
    // Makes a second close harmless, as when RspDetach has closed the client and its caller closes
    // it again.
    if (c->fd < 0) return;
    close(c->fd);
    c->fd = -1;
    c->inStart = c->inEnd = 0;
    // The error text, lastStop and stopPending are left alone, so a caller can still read why the
    // connection ended and take a pending stop.
    c->running = false;
}

int RspConnect(RspClient *c, const char *hostPort, int timeoutMs) {
    if (!c) return RSP_EARG;
    if (c->fd >= 0) return RspFail(c, RSP_EARG, "already connected");
    if (!hostPort || std::strlen(hostPort) >= sizeof c->address) {
        c->address[0] = 0;
        return RspFail(c, RSP_EARG, "no address or one longer than %zu characters", sizeof c->address - 1);
    }
    // Fits, since the length check above leaves room for the terminating zero.
    std::strcpy(c->address, hostPort);
    if (timeoutMs <= 0) return RspFail(c, RSP_EARG, "time-out of %d ms", timeoutMs);
    sockaddr_storage address;
    socklen_t length = 0;
    if (!ParseAddress(hostPort, &address, &length))
        return RspFail(c, RSP_EARG, "not a numeric address and port (a.b.c.d:port or [v6]:port)");
    // Resets what an earlier connection left behind, so a closed client can connect again.
    // maxMemoryChunk is not among these and keeps its setting.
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
    // An error reply only means that no features are known; the handshake goes on with the default
    // packet size and with acknowledgements.
    if (!IsErrorReply(c->payload, c->payloadLength)) ReadFeatures(c, &offersNoAck);
    if (offersNoAck) {
        status = Transact(c, "QStartNoAckMode", 15, kReply);
        if (status != RSP_OK) return status;
        // Switched only after the server's OK, so the request itself is still exchanged under the
        // old rules. Any other reply keeps acknowledgements on.
        c->noAck = c->payloadLength == 2 && std::memcmp(c->payload, "OK", 2) == 0;
    }
    status = Transact(c, "?", 1, kStopReply);
    if (status != RSP_OK) return status;
    if (IsErrorReply(c->payload, c->payloadLength)) {
        FailOnReply(c, "a stop reply");
        // FailOnReply keeps the connection after an error reply, but without a stop reply the
        // handshake is incomplete, so it is closed here.
        RspClose(c);
        return RSP_ETARGET;
    }
    return RSP_OK;
}

int RspCommand(RspClient *c, const char *payload, size_t length, char *reply, size_t replySize) {
    if (!c) return RSP_EARG;
    if ((!payload && length > 0) || !reply || replySize == 0) return RspFail(c, RSP_EARG, "no payload or reply buffer");
    int status = CheckReady(c, true);
    if (status != RSP_OK) return status;
    // The payload decides which kind of reply to wait for: a resuming command or '?' is answered
    // by a stop reply, anything else by an ordinary one.
    status = Transact(c, payload, length, ExpectsStop(payload, length) ? kStopReply : kReply);
    if (status != RSP_OK) return status;
    // The extra byte is for the terminating zero, which is copied along with the payload.
    if (c->payloadLength + 1 > replySize) {
        char shown[48];
        return RspFail(c, RSP_EPROTOCOL, "reply of %zu bytes to '%s' does not fit %zu", c->payloadLength,
                       ShownCommand(c, shown), replySize - 1);
    }
    std::memcpy(reply, c->payload, c->payloadLength + 1);
    c->replyLength = c->payloadLength;
    // reply and replyLength are already filled in, so after RSP_ETARGET the caller can still read
    // the error reply itself.
    return IsErrorReply(c->payload, c->payloadLength) ? FailOnReply(c, "") : RSP_OK;
}

int RspReadMemory(RspClient *c, uint32_t address, void *out, uint32_t length) {
    if (!c) return RSP_EARG;
    int status = CheckRange(c, address, out, length);
    if (status == RSP_OK) status = CheckReady(c, true);
    if (status != RSP_OK) return status;
    uint8_t *to = (uint8_t *)out;
    const uint32_t chunk = MemoryChunk(c, false);
    char command[24];
    // A length of 0 sends nothing and succeeds. With chunks of 200 bytes, a read of 500 takes
    // three packets of 200, 200 and 100.
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < chunk ? length - done : chunk;
        char *p = command;
        *p++ = 'm';
        p = EncodeNumber(p, address + done);
        *p++ = ',';
        p = EncodeNumber(p, n);
        status = Transact(c, command, (size_t)(p - command), kReply);
        if (status != RSP_OK) return status;
        // The reply must hold exactly 2n digits; a shorter one counts as a failure. An error such
        // as "E01" has three characters and cannot match an even length. On failure, out may
        // already hold the earlier chunks.
        if (c->payloadLength == 2 * (size_t)n && DecodeHex(c->payload, to + done, n)) {
            done += n;
            continue;
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "%u hex bytes", (unsigned)n);
        return FailOnReply(c, expected);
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
        // The payload was written one byte into c->out, leaving the first byte for the '$' that
        // SendFramed needs in front.
        status = SendFramed(c, (size_t)(p - start));
        if (status == RSP_OK) status = AwaitReply(c, kReply);
        if (status != RSP_OK) return status;
        if (c->payloadLength == 2 && std::memcmp(c->payload, "OK", 2) == 0) {
            done += n;
            continue;
        }
        // Chunks acknowledged before this one stay written in the target; a failed write is not
        // rolled back.
        return FailOnReply(c, "OK");
    }
    return RSP_OK;
}

int RspHalt(RspClient *c) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    // A stop reply already received means the target stopped on its own.
    if (status == RSP_OK) status = AwaitStop(c, 0, kBufferedOnly);
    // If the buffered stop reply cleared running, there is nothing left to interrupt and the halt
    // is complete.
    if (status != RSP_OK || !c->running) return status;
    const uint8_t interrupt = 0x03;
    // The interrupt is a bare byte outside the packet framing, with no checksum. Sending and
    // waiting each get their own deadline, so a halt can take up to twice timeoutMs.
    status = SendBytes(c, &interrupt, 1, DeadlineAfter(c->timeoutMs));
    if (status != RSP_OK) return status;
    return AwaitStop(c, DeadlineAfter(c->timeoutMs), kInterrupted);
}

int RspContinue(RspClient *c) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    // Continuing a target that already runs succeeds without sending anything.
    if (status != RSP_OK || c->running) return status;
    // The reply to 'c' is the stop reply, which comes only when the target stops again, so just
    // the acknowledgement is awaited.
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
    // A negative time-out counts as 0 and only looks at what has arrived. RSP_OK does not by
    // itself mean that the target stopped: check running or call RspTakeStop.
    return AwaitStop(c, DeadlineAfter(timeoutMs < 0 ? 0 : timeoutMs), kUntilDeadline);
}

bool RspTakeStop(RspClient *c, RspStop *stop) {
    if (!c || !c->stopPending) return false;
    if (stop) *stop = c->lastStop;
    // One stop is handed out once; lastStop keeps its value, but further calls return false until
    // another is pending. A null stop simply discards it.
    c->stopPending = false;
    return true;
}

int RspMonitor(RspClient *c, const char *command) {
    if (!c) return RSP_EARG;
    if (!command) return RspFail(c, RSP_EARG, "no monitor command");
    size_t n = std::strlen(command);
    // "qRcmd," takes 6 characters and each command character two digits, so a packet size of 400
    // allows 197 characters.
    if (6 + 2 * n > c->packetSize) return RspFail(c, RSP_EARG, "monitor command of %zu characters too long", n);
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
    // An empty reply is the protocol's way of saying that a packet is not supported.
    if (length == 0) return RspFail(c, RSP_ETARGET, "monitor commands not supported (empty reply to qRcmd)");
    char got[48], shown[48];
    if (IsErrorReply(r, length))
        return RspFail(c, RSP_ETARGET, "'%s' in reply to monitor command '%s'", Shown(r, length, got),
                       Shown(command, n, shown));
    // A final reply of hex output instead of 'O' packets and OK.
    bool hex = length % 2 == 0;
    for (size_t i = 0; i < length && hex; ++i) hex = HexValue((char)r[i]) >= 0;
    // The text is neither decoded nor returned; it stays in c->payload until the next exchange.
    if (hex) return RSP_OK;
    return RspFail(c, RSP_EPROTOCOL, "reply '%s' to a monitor command", Shown(r, length, got));
}

int RspDetach(RspClient *c) {
    if (!c) return RSP_EARG;
    int status = CheckReady(c, false);
    if (status != RSP_OK) return status;
    // A server that takes packets while the target runs can be sent the detach directly; otherwise
    // the target has to be halted first.
    if (c->running && !c->memoryWhileRunning) {
        status = RspHalt(c);
        if (status != RSP_OK) return status;
    }
    // The second form names process 1, for servers that want a process id. It is tried only when
    // plain "D" got an empty or an error reply.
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
    status = FailOnReply(c, "OK");
    // Once the server has answered, the connection is closed even if the detach was refused, while
    // status still reports the refusal.
    RspClose(c);
    return status;
}
