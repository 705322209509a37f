// serve_session.h - the session of the channel server tests: loopback TCP
// clients, deterministic data, and a fixture with a registered simulated
// Zorin processor in memory mode and a server on 127.0.0.1.
#ifndef KOBU_TESTS_SERVE_SESSION_H
#define KOBU_TESTS_SERVE_SESSION_H

#include "kobu_serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_driver.h"

namespace serve_session {

using Bytes = std::vector<uint8_t>;

// ---- clients -----------------------------------------------------------------

struct Client {
    int fd = -1;  // non-blocking once connected
    Bytes got;    // everything received so far
    bool ended = false;  // the server closed the connection
};

// Connects to the loopback port; a small receive buffer makes a client that
// stops reading stall sooner.
inline Client Connect(uint16_t port, int receiveBuffer = 0) {
    Client c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(c.fd, 0);
    if (receiveBuffer > 0) setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    return c;
}

inline void Drain(Client *c) {
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c->got.insert(c->got.end(), buffer, buffer + n);
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) c->ended = true;
            return;
        }
    }
}

// Sends what the socket takes now; returns the bytes sent.
inline size_t SendSome(int fd, const Bytes &data, size_t from) {
    if (from >= data.size()) return 0;
    ssize_t n = send(fd, data.data() + from, data.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

inline void SendAll(int fd, const Bytes &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        sent += SendSome(fd, data, sent);
    }
}

// Closes with a reset instead of an orderly end.
inline void Reset(Client *c) {
    linger l{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c->fd);
    c->fd = -1;
}

inline uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

// Deterministic bytes: value i of stream seed.
inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// ---- the session -------------------------------------------------------------

constexpr uint32_t kIn = 0x100;
constexpr uint32_t kOther = 0x180;
constexpr uint32_t kOut = 0x300;
constexpr uint32_t kTargetBuffer = 0x4000;

class ServeTest : public ::testing::Test {
protected:
    // A registered, enabled Zorin processor in memory mode with its link up,
    // and a server on the loopback address.
    void SetUp() override {
        HpidRecord *entry = nullptr;
        ASSERT_EQ(KOBU_Init("board", "cpu", &hpid_, &entry), 0);
        ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0);
        sim_ = SimCreate(hpid_, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
        ASSERT_NE(SimRegister(sim_), nullptr);
        ASSERT_EQ(KOBU_Enable(hpid_), 0);
        ASSERT_EQ(SimConnectLink(sim_), 0);
        ASSERT_EQ(KOBU_ServeCreate(nullptr, &server_), KOBU_SERVE_OK);
    }

    void TearDown() override {
        KOBU_ServeDestroy(server_);
        for (Client *c : clients_) {
            if (c->fd >= 0) close(c->fd);
            delete c;
        }
        for (void *channel : inputs_) KOBU_CloseChannel(channel);
        KOBU_Disable(hpid_);
        SimUnregister(sim_);
        KOBU_Quit(hpid_);
        SimDestroy(sim_);
    }

    void *OpenInput(uint32_t address, const char *name = "in") {
        void *channel = nullptr;
        EXPECT_EQ(KOBU_OpenChannel(hpid_, KOBU_CHANNEL_INPUT, name, address, &channel, 0), 0);
        inputs_.push_back(channel);
        return channel;
    }

    void *OpenOutput(uint32_t address) {
        void *channel = nullptr;
        EXPECT_EQ(KOBU_OpenChannel(hpid_, KOBU_CHANNEL_OUTPUT, "out", address, &channel, 0), 0);
        return channel;
    }

    uint16_t Serve(void *channel, uint32_t flags = 0) {
        uint16_t port = 0;
        EXPECT_EQ(KOBU_ServeChannel(server_, hpid_, channel, "test channel", 0, flags, &port), KOBU_SERVE_OK);
        EXPECT_NE(port, 0);
        return port;
    }

    Client *Track(Client c) {
        clients_.push_back(new Client(c));
        return clients_.back();
    }

    uint32_t Clients(void *channel) {
        uint32_t n = 99;
        EXPECT_EQ(KOBU_ServeClients(server_, channel, &n), KOBU_SERVE_OK);
        return n;
    }

    // Polls (and drains the given clients) until done() or five seconds pass.
    bool PollUntil(const std::function<bool()> &done, std::vector<Client *> readers = {}) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
            for (Client *c : readers) Drain(c);
            if (done()) return true;
        }
        return false;
    }

    void WaitForClients(void *channel, uint32_t n) {
        ASSERT_TRUE(PollUntil([&] { return Clients(channel) == n; })) << "clients: " << Clients(channel);
    }

    // Sends data on channel address chan as messages of up to 1000 bytes.
    void SendMessages(uint32_t chan, const Bytes &data, size_t piece = 1000) {
        for (size_t at = 0; at < data.size(); at += piece) {
            size_t n = std::min(piece, data.size() - at);
            ASSERT_EQ(SimSendMessage(sim_, chan, data.data() + at, n), 0);
        }
    }

    // Plays the target reading an output channel: a read request of bsize
    // bytes whenever the previous one was answered, until `want` bytes came.
    // With enough given, it reads until enough(bytes so far) instead.
    // Returns the bytes of every transfer in order.
    Bytes TargetReads(size_t want, uint32_t bsize, const std::function<void()> &between = {},
                      const std::function<bool(const Bytes &)> &enough = {}) {
        Bytes got;
        size_t asked = 0;
        size_t seen = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto done = [&] { return enough ? enough(got) : got.size() >= want; };
        while (!done() && std::chrono::steady_clock::now() < until) {
            if (asked == SimCount(sim_, KOBU_REQ_TRANSFER)) {
                uint32_t n = enough ? bsize : static_cast<uint32_t>(std::min<size_t>(bsize, want - got.size()));
                EXPECT_EQ(SimSendReadRequest(sim_, kOut, kTargetBuffer, n, 7), 0);
                ++asked;
            }
            if (between) between();
            EXPECT_EQ(KOBU_ServePoll(server_, 1), KOBU_SERVE_OK);
            SimPoll(sim_);
            for (; seen < sim_->requests.size(); ++seen) {
                const SimRequest &r = sim_->requests[seen];
                if (r.code == KOBU_REQ_TRANSFER) got.insert(got.end(), r.data.begin(), r.data.end());
            }
        }
        return got;
    }

    HpidRecord *hpid_ = nullptr;
    SimDriver *sim_ = nullptr;
    KOBU_Server *server_ = nullptr;
    std::vector<void *> inputs_;
    std::vector<Client *> clients_;
};

}  // namespace serve_session

#endif
