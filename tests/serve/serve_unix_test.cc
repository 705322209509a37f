// Tests of channels served on Unix domain sockets: the socket file is 0600
// whatever the umask, another user cannot connect, data flows both ways as
// on TCP, and what lies at the path beforehand is replaced only when it is
// a stale socket of this user.
#include <cstdlib>

#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "serve/serve_session.h"

namespace {

using namespace serve_session;

// Connects to the socket at path; the client is non-blocking once connected.
// fd is -1 and *error the connect's errno when it fails.
Client ConnectUnix(const std::string &path, int *error = nullptr) {
    Client c;
    c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (error != nullptr) *error = errno;
        close(c.fd);
        c.fd = -1;
        return c;
    }
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    return c;
}

class ServeUnixTest : public ServeTest {
protected:
    void SetUp() override {
        ServeTest::SetUp();
        char pattern[] = "/tmp/kobu_serve_unix_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);  // others may reach the socket file: only its mode keeps them out
    }
    void TearDown() override {
        ServeTest::TearDown();
        for (const char *name : {"in", "out", "stale", "plain"}) unlink(Path(name).c_str());
        rmdir(dir_.c_str());
    }
    std::string Path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Made under umask 0, the socket file is still a 0600 socket; an input
// channel reaches the client, bytes sent to an output channel reach the
// target, and the files go when the channels stop being served.
TEST_F(ServeUnixTest, PrivateSocketCarriesBothWays) {
    mode_t saved = umask(0);
    void *in = OpenInput(kIn);
    void *out = OpenOutput(kOut);
    int32_t rcIn = KOBU_ServeChannelUnix(server_, hpid_, in, "unix in", Path("in").c_str(), 0);
    int32_t rcOut = KOBU_ServeChannelUnix(server_, hpid_, out, "unix out", Path("out").c_str(), 0);
    umask(saved);
    ASSERT_EQ(rcIn, KOBU_SERVE_OK);
    ASSERT_EQ(rcOut, KOBU_SERVE_OK);
    for (const char *name : {"in", "out"}) {
        struct stat st{};
        ASSERT_EQ(lstat(Path(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    uint16_t port = 99;
    EXPECT_EQ(KOBU_ServePort(server_, in, &port), KOBU_SERVE_OK);
    EXPECT_EQ(port, 0);

    Client *reader = Track(ConnectUnix(Path("in")));
    ASSERT_GE(reader->fd, 0);
    WaitForClients(in, 1);
    Bytes data = Pattern(200000, 21);
    SendMessages(kIn, data);
    EXPECT_TRUE(PollUntil([&] { return reader->got.size() >= data.size(); }, {reader}));
    EXPECT_EQ(reader->got, data);

    Client writer = ConnectUnix(Path("out"));
    ASSERT_GE(writer.fd, 0);
    Bytes down = Pattern(30000, 22);
    SendAll(writer.fd, down);
    close(writer.fd);
    EXPECT_EQ(TargetReads(down.size(), 4000), down);

    EXPECT_EQ(KOBU_ServeRemove(server_, in), KOBU_SERVE_OK);
    struct stat st{};
    EXPECT_NE(lstat(Path("in").c_str(), &st), 0) << "removed with its channel";
    KOBU_ServeDestroy(server_);
    server_ = nullptr;
    EXPECT_NE(lstat(Path("out").c_str(), &st), 0) << "removed with the server";
}

// Another user is refused at connect (the check needs root, to be someone else).
TEST_F(ServeUnixTest, AnotherUserCannotConnect) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    void *in = OpenInput(kIn);
    mode_t saved = umask(0);
    int32_t rc = KOBU_ServeChannelUnix(server_, hpid_, in, "unix in", Path("in").c_str(), 0);
    umask(saved);
    ASSERT_EQ(rc, KOBU_SERVE_OK);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code: 0 refused with EACCES, 1 connected, 2 another failure, 3 setuid failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int error = 0;
        Client c = ConnectUnix(Path("in"), &error);
        _exit(c.fd >= 0 ? 1 : error == EACCES ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user connected";
    ASSERT_EQ(KOBU_ServePoll(server_, 5), KOBU_SERVE_OK);
    EXPECT_EQ(Clients(in), 0u);
}

// A stale socket of this user is replaced; a plain file is left alone and
// refused; paths that do not fit are refused before anything is made.
TEST_F(ServeUnixTest, WhatIsAtThePathBeforehand) {
    void *in = OpenInput(kIn);
    void *out = OpenOutput(kOut);
    {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = Path("stale");
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(stale);  // the file stays, nobody listens
    }
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, in, "in", Path("stale").c_str(), 0), KOBU_SERVE_OK);
    Client *c = Track(ConnectUnix(Path("stale")));
    EXPECT_GE(c->fd, 0);

    FILE *f = std::fopen(Path("plain").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
    errno = 0;
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, out, "out", Path("plain").c_str(), 0), KOBU_SERVE_ESYSTEM);
    EXPECT_EQ(errno, EADDRINUSE);
    struct stat st{};
    ASSERT_EQ(lstat(Path("plain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 4) << "the file is untouched";

    std::string tooLong = "/tmp/" + std::string(110, 'x');
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, out, "out", tooLong.c_str(), 0), KOBU_SERVE_EARG);
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, out, "out", "", 0), KOBU_SERVE_EARG);
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, out, "out", nullptr, 0), KOBU_SERVE_EARG);
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, in, "in", Path("out").c_str(), 0), KOBU_SERVE_EEXIST);
    EXPECT_EQ(KOBU_ServeChannelUnix(server_, hpid_, out, "out", Path("out").c_str(), KOBU_SERVE_FRAMED),
              KOBU_SERVE_EARG);
    EXPECT_NE(lstat(Path("out").c_str(), &st), 0) << "nothing made for a refused call";
}

}  // namespace
