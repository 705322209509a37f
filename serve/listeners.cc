// listeners.cc - the channel server's listening sockets: numeric addresses,
// TCP listeners, and Unix domain socket listeners whose file is private.
#include "listeners.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kobu {

namespace {

// Whether path names a socket file of this user that nobody listens on
// any more (left behind by a host that ended without removing it).
bool StaleSocket(const char *path, const sockaddr_un &address) {
    struct stat st{};
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool refused = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
                   errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// Sets the port of an IPv4 or IPv6 address.
void SetPort(sockaddr_storage *a, uint16_t port) {
    if (a->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
    }
}

}  // namespace

// Parses a numeric IPv4 or IPv6 address; false for anything else (no name
// lookups, which could block the host).
bool ParseAddress(const char *text, sockaddr_storage *out, socklen_t *length) {
    std::memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *length = sizeof *v4;
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *length = sizeof *v6;
        return true;
    }
    return false;
}

uint16_t PortOf(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
}


// "address:port" ("[address]:port" for IPv6) of a peer.
std::string PeerName(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN] = "?";
    char name[INET6_ADDRSTRLEN + 16];
    // Formatted with snprintf: g++ 12 at -O3 warns falsely on the string concatenation.
    if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, text, sizeof text);
        snprintf(name, sizeof name, "[%s]:%u", text, static_cast<unsigned>(PortOf(a)));
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, text, sizeof text);
        snprintf(name, sizeof name, "%s:%u", text, static_cast<unsigned>(PortOf(a)));
    }
    return name;
}

// A listening socket on the server's address and port (0: any free port).
// Returns the descriptor and the bound port, or -1 with errno set and
// nothing left open.
int OpenListener(const sockaddr_storage &where, socklen_t whereLength, uint16_t port, uint16_t *bound) {
    sockaddr_storage address = where;
    SetPort(&address, port);
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), whereLength) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&actual), &actualLength) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *bound = PortOf(actual);
    return fd;
}

// A listening Unix domain socket at path whose file has mode 0600 whatever
// the umask: it is bound, made 0600 and checked (a socket of this user with
// that mode) before it listens, so no connection can be made while the
// file has any other mode. A stale socket file of this user at path is
// replaced; anything else there fails with EADDRINUSE. Returns the
// descriptor and the file's identity, or -1 with errno set, nothing left
// open and no file left behind.
int OpenUnixListener(const char *path, dev_t *device, ino_t *inode) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (rc != 0 && errno == EADDRINUSE && StaleSocket(path, address) && unlink(path) == 0) {
        rc = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    struct stat st{};
    int failure = 0;
    if (chmod(path, S_IRUSR | S_IWUSR) != 0 || lstat(path, &st) != 0) {
        failure = errno;
    } else if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
        failure = EPERM;  // replaced under our feet: not ours to listen on
    } else if (listen(fd, 16) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        struct stat now{};
        if (lstat(path, &now) == 0 && S_ISSOCK(now.st_mode) && now.st_uid == geteuid() &&
            (st.st_ino == 0 || now.st_ino == st.st_ino)) {
            unlink(path);
        }
        close(fd);
        errno = failure;
        return -1;
    }
    *device = st.st_dev;
    *inode = st.st_ino;
    return fd;
}

}  // namespace kobu
