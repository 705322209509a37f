// serve_reader - a fast TCP reader for the channel server's rate script.
//
// Connects to 127.0.0.1:PORT, reads until the server closes the connection
// and prints one line: "bytes N crc32 XXXXXXXX seconds S", where S is the
// time from the first to the last byte received. A Python reader costs more
// per byte than the server does, so the script uses this one to see the
// server's own rate. Exit code 1 when the connection fails.
// Usage: serve_reader PORT
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// CRC-32 (the zlib polynomial, reflected), table-driven.
struct Crc32 {
    uint32_t table[256];  // one entry per byte value
    Crc32() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    uint32_t Update(uint32_t crc, const uint8_t *p, size_t n) const {
        crc = ~crc;
        for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
        return ~crc;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: serve_reader PORT\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "serve_reader: cannot connect to port %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    static const Crc32 crc32;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    uint32_t crc = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point first{}, last{};
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        last = Clock::now();
        if (total == 0) first = last;
        total += static_cast<uint64_t>(n);
        crc = crc32.Update(crc, buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("bytes %" PRIu64 " crc32 %08x seconds %.6f\n", total, crc, seconds);
    return 0;
}
