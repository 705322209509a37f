// rsp_stream_fuzzer.cc - libFuzzer harness: whatever a GDB server sends to the protocol client.
//
// The input is the server's side of the conversation, delivered through a
// socket pair and then closed; the client makes the calls a driver makes
// (the stop state, memory reads and writes, halt, continue, a monitor
// command, detach) until one fails. Any memory error, undefined behaviour,
// hang or a reply that overruns its buffer is a finding.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rsp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The whole input waits in the socket, then the server's side ends.
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(sv[1], data + sent, size - sent);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

    RspClient c;
    RspInit(&c);
    c.fd = sv[0];
    std::strcpy(c.address, "fuzz:1");
    c.timeoutMs = 20;
    uint8_t mem[4096];
    char reply[512];
    int rc = RspCommand(&c, "?", 1, reply, sizeof reply);
    for (int round = 0; round < 8 && c.fd >= 0; ++round) {
        switch (round % 4) {
        case 0: rc = RspReadMemory(&c, 0x20000000u + (uint32_t)round, mem, round ? 3000 : 4); break;
        case 1: rc = RspWriteMemory(&c, 0x20000000u, mem, 64); break;
        case 2: rc = RspContinue(&c) == RSP_OK ? RspHalt(&c) : -1; break;
        default: rc = RspMonitor(&c, "info"); break;
        }
        RspStop stop;
        while (RspTakeStop(&c, &stop)) {
        }
    }
    (void)rc;
    if (c.fd >= 0) RspDetach(&c);
    RspClose(&c);
    close(sv[1]);
    return 0;
}
