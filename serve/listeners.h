// listeners.h - the channel server's listening sockets: numeric addresses,
// TCP listeners, and Unix domain socket listeners whose file is private.
#ifndef KOBU_SERVE_LISTENERS_H
#define KOBU_SERVE_LISTENERS_H

#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

namespace kobu {

// Parses a numeric IPv4 or IPv6 address; false for anything else.
bool ParseAddress(const char *text, sockaddr_storage *out, socklen_t *length);

// The port of an IPv4 or IPv6 address.
uint16_t PortOf(const sockaddr_storage &a);

// "address:port" ("[address]:port" for IPv6) of a peer.
std::string PeerName(const sockaddr_storage &a);

// A non-blocking TCP listener on where (whereLength bytes) and port (0: any
// free port). Returns the descriptor and the bound port, or -1 with errno
// set and nothing left open.
int OpenListener(const sockaddr_storage &where, socklen_t whereLength, uint16_t port, uint16_t *bound);

// A non-blocking listening Unix domain socket at path (shorter than
// sun_path) whose file has mode 0600 before it listens. Returns the
// descriptor and the file's identity, or -1 with errno set, nothing left
// open and no file left behind.
int OpenUnixListener(const char *path, dev_t *device, ino_t *inode);

}  // namespace kobu

#endif
