// loopback_ports.h - free loopback ports and listening checks for tests that start servers.
#ifndef KOBU_TESTS_SUPPORT_LOOPBACK_PORTS_H
#define KOBU_TESTS_SUPPORT_LOOPBACK_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// A loopback port that was free a moment ago (bound once, then closed, so a
// connection to it is refused until someone listens there); 0 when none
// could be had.
inline uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True when something listens on 127.0.0.1:port. Read from /proc rather than
// tried with a connection: some servers (QEMU's GDB stub) act on a client
// that connects.
inline bool LoopbackPortListens(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

}  // namespace test_support

#endif
