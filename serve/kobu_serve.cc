// kobu_serve.cc - the channel server (libkobu-serve.so), on TCP ports and Unix domain sockets.
//
// Owns the listening sockets (one per served channel; made in
// listeners.cc), the client sockets and their byte queues, and the moves
// between sockets and libkobu's channel calls. It talks to libkobu only through the public operations of kobu.h,
// so it works with any host that has the library loaded. No threads: every
// socket is non-blocking and KOBU_ServePoll does one round of work.
#include "kobu_serve.h"

#include "listeners.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kobu {
namespace {

constexpr size_t kChunk = 65536;             // bytes read from an input channel per call; a full queue to send
constexpr size_t kHeaderSize = 8;            // record-file message header
constexpr size_t kMaxRecord = 0xFFFF;        // a framed record's u16 count includes the header
constexpr int32_t kNotWritten = INT32_MIN;   // marks KOBU_Write's BytesInBuffer as untouched
constexpr uint32_t kLengthUnknown = UINT32_MAX;     // ServedChannel::runLength before the first message
constexpr uint32_t kLengthsVary = UINT32_MAX - 1;   // and once two messages had different lengths
// A host that calls KOBU_ServePoll with timeout 0 in a tight loop gets the
// socket work (poll, accept, receive, the sends of small queues) at most
// this often; in between, channel data only gathers in the client queues.
constexpr std::chrono::microseconds kSocketInterval{1000};
// Out of descriptors (or kernel memory) on accept: the listening sockets are
// left out of poll(2) this long, so that a pending connection does not wake
// every round while nothing can take it.
constexpr std::chrono::milliseconds kAcceptPause{100};
// What a client record that has left an output port costs its port's budget
// besides its bytes: the record outlives the socket until its bytes are
// written, so clients that send one byte each and leave are bounded too.
constexpr size_t kClientCharge = 256;

// A FIFO of bytes kept contiguous, so that its front can go to send(2) or
// KOBU_Write in one piece.
struct ByteQueue {
    std::vector<uint8_t> bytes;  // storage; the queue is bytes[head, end)
    size_t head = 0;             // index of the oldest byte
};

size_t QueueSize(const ByteQueue &q) { return q.bytes.size() - q.head; }
const uint8_t *QueueFront(const ByteQueue &q) { return q.bytes.data() + q.head; }

// Throws std::bad_alloc when memory runs out; the queue is then unchanged.
void QueueAppend(ByteQueue *q, const uint8_t *data, size_t n) { q->bytes.insert(q->bytes.end(), data, data + n); }

// Drops n bytes from the front; compacts once the dead front outweighs the rest.
void QueueConsume(ByteQueue *q, size_t n) {
    q->head += n;
    if (q->head == q->bytes.size()) {
        q->bytes.clear();
        q->head = 0;
    } else if (q->head >= kChunk && q->head * 2 >= q->bytes.size()) {
        q->bytes.erase(q->bytes.begin(), q->bytes.begin() + static_cast<std::ptrdiff_t>(q->head));
        q->head = 0;
    }
}

void QueueRelease(ByteQueue *q) {
    std::vector<uint8_t>().swap(q->bytes);
    q->head = 0;
}

// One connected client of a served port.
struct ServeClient {
    int fd;                // the client socket, non-blocking; -1 once it is closed
    std::string name;      // "address:port" of the peer, for lines on standard error
    ByteQueue outbound;    // input channel: bytes waiting for the socket to take them
    ByteQueue backlog;     // output channel: bytes received, waiting for KOBU_Write
    bool readEnded;        // the peer sent its last byte (EOF or reset)
    bool dropped;          // the record is finished with and goes at the next sweep
    bool socketFull;       // input channel: the last send(2) left bytes behind; the next one
                           // waits for a socket round whose poll(2) finds the socket writable
};

// One channel mapped to one listening port.
struct ServedChannel {
    void *channel;                      // libkobu channel handle
    uint32_t procId;                    // ProcID written into framed records
    bool output;                        // true: clients write to the channel
    bool framed;                        // input channel: header-framed records
    std::string name;                   // for lines on standard error
    int listenFd;                       // the listening socket
    uint16_t port;                      // the bound TCP port; 0 on a Unix domain socket
    std::string where;                  // "port N" or "unix:PATH", for lines on standard error
    std::string socketPath;             // Unix domain socket: the socket file, removed at the end
    dev_t socketDevice;                 // and its identity, so that only that file is removed
    ino_t socketInode;
    std::vector<ServeClient *> clients; // connected clients, oldest first
    uint32_t accepted;                  // clients accepted since the channel was served
    bool unreadLeft;                    // input channel: the last call's read stopped at its bound
    uint32_t runLength;                 // raw mode: the length every message read so far had,
                                        // kLengthUnknown before the first, kLengthsVary once two differed
    uint32_t nextNumber;                // raw mode: the number the next message must have after a run
                                        // that read all there was (0: nothing to check)
    size_t held;                        // output channel: backlog bytes of every client, plus
                                        // kClientCharge per client that has left
    size_t nextWriter;                  // output channel: the client that writes first next round
    bool blocked;                       // output channel: the last write was refused
    int32_t blockedRc;                  // KOBU_Write_Status result when it was refused
    int32_t blockedPending;             // and the bytes it reported then
};

}  // namespace
}  // namespace kobu

// The opaque server record of the header.
struct KOBU_Server {
    sockaddr_storage address;                     // where ports are bound (port field 0)
    socklen_t addressLength;                      // bytes of address in use
    uint32_t queueLimit;                          // bytes a client may have queued
    uint32_t backlogLimit;                        // bytes per client held for KOBU_Write
    uint32_t portBudget;                          // output port: bytes held for all its clients
    std::vector<kobu::ServedChannel *> channels;  // served channels, in the order served
    std::vector<uint8_t> scratch;                 // one call's batch of a channel, or client bytes received
    std::chrono::steady_clock::time_point lastSocketRound;  // when poll(2) last ran
    bool socketRound;                             // this call does the socket work: every queue is sent
    std::chrono::steady_clock::time_point acceptResume;  // listeners are left out of poll(2) until then
    bool acceptPaused;                            // a pause was announced and no accept has worked since
};

namespace kobu {
namespace {

// ---- sockets -----------------------------------------------------------------

// A Unix domain socket's peer: the socket path and the peer's user and process.
std::string LocalPeerName(const ServedChannel *sc, int fd) {
    ucred who{};
    socklen_t length = sizeof who;
    char name[64] = " (peer unknown)";
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &length) == 0) {
        snprintf(name, sizeof name, " (uid %u, pid %d)", static_cast<unsigned>(who.uid), static_cast<int>(who.pid));
    }
    return sc->where + name;
}

void CloseSocket(ServeClient *client) {
    if (client->fd >= 0) close(client->fd);
    client->fd = -1;
}

// Closes the output client's socket once its peer has sent its last byte;
// from then on the record is charged to the port's budget.
void EndClientSending(ServedChannel *sc, ServeClient *client) {
    if (sc->output && client->fd >= 0) sc->held += kClientCharge;
    CloseSocket(client);
}

// Closes the client's socket and drops whatever it still had queued.
void DropClient(ServedChannel *sc, ServeClient *client) {
    if (client->dropped) return;
    if (sc->output) sc->held -= QueueSize(client->backlog) + (client->fd < 0 ? kClientCharge : 0);
    CloseSocket(client);
    QueueRelease(&client->outbound);
    QueueRelease(&client->backlog);
    client->dropped = true;
}

// Frees the dropped clients, keeping the order of the others.
void SweepClients(ServedChannel *sc) {
    auto gone = [](ServeClient *c) {
        if (!c->dropped) return false;
        delete c;
        return true;
    };
    std::erase_if(sc->clients, gone);
    if (sc->nextWriter >= sc->clients.size()) sc->nextWriter = 0;
}

// Out of descriptors or kernel memory: no listener is polled for a while
// (the connection stays pending), said once on standard error until an
// accept works again.
void PauseAccepting(KOBU_Server *server, const ServedChannel *sc, int error) {
    server->acceptResume = std::chrono::steady_clock::now() + kAcceptPause;
    if (server->acceptPaused) return;
    server->acceptPaused = true;
    std::fprintf(stderr, "kobu-serve: %s (%s): cannot accept clients (%s); retrying every %lld ms\n",
                 sc->name.c_str(), sc->where.c_str(), std::strerror(error),
                 static_cast<long long>(kAcceptPause.count()));
}

// Takes every pending connection. Out of descriptors or memory, accepting
// pauses (PauseAccepting); any other failure ends this round. A connection
// not taken stays pending for a later round.
void AcceptClients(KOBU_Server *server, ServedChannel *sc) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(sc->listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting(server, sc, errno);
            return;
        }
        server->acceptPaused = false;
        int yes = 1;
        if (sc->socketPath.empty()) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ServeClient *client = new (std::nothrow)
            ServeClient{fd, sc->socketPath.empty() ? PeerName(peer) : LocalPeerName(sc, fd), {}, {}, false, false, false};
        if (client == nullptr) {
            close(fd);
            PauseAccepting(server, sc, ENOMEM);
            return;
        }
        try {
            sc->clients.push_back(client);
        } catch (const std::bad_alloc &) {
            delete client;
            close(fd);
            PauseAccepting(server, sc, ENOMEM);
            return;
        }
        if (sc->accepted < UINT32_MAX) sc->accepted += 1;
    }
}

// One send(2) of n bytes (n > 0) to an input client; returns the bytes its
// socket took. Taking fewer (the socket is full) marks the client
// socketFull. A peer that is gone (reset, broken pipe) drops the client and
// 0 is returned; SIGPIPE is never raised.
size_t SendOnce(ServedChannel *sc, ServeClient *client, const uint8_t *data, size_t n) {
    ssize_t sent;
    do {
        sent = send(client->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        DropClient(sc, client);
        return 0;
    }
    size_t taken = sent > 0 ? static_cast<size_t>(sent) : 0;
    client->socketFull = taken < n;
    return taken;
}

// One send(2) of the client's whole queue (its socket takes what it can),
// dropping what it took. Fails as SendOnce.
void SendQueue(ServedChannel *sc, ServeClient *client) {
    size_t taken = SendOnce(sc, client, QueueFront(client->outbound), QueueSize(client->outbound));
    if (!client->dropped) QueueConsume(&client->outbound, taken);
}

// Output channel: the bytes a client's socket may be read for now, within
// its own backlog limit and its port's budget (0: the socket is not read).
size_t BacklogRoom(const KOBU_Server *server, const ServedChannel *sc, const ServeClient *client) {
    size_t own = QueueSize(client->backlog);
    if (own >= server->backlogLimit || sc->held >= server->portBudget) return 0;
    return std::min<size_t>(server->backlogLimit - own, server->portBudget - sc->held);
}

// Reads what a client sent, at most 16 chunks a round so that a flooding
// client cannot hold the host. Output channel: into its backlog, never
// beyond the backlog limit or the port's budget. Input channel: read and
// ignored. EOF or a reset ends the client's sending: an output client's
// socket is then closed while its backlog waits to be written; an input
// client that reset is dropped.
void ReceiveFromClient(KOBU_Server *server, ServedChannel *sc, ServeClient *client) {
    for (int round = 0; round < 16; ++round) {
        uint8_t *into = server->scratch.data();
        size_t room = server->scratch.size();
        if (sc->output) {
            room = std::min(room, BacklogRoom(server, sc, client));
            if (room == 0) return;
        }
        ssize_t n = recv(client->fd, into, room, MSG_DONTWAIT);
        if (n > 0) {
            if (sc->output) {
                QueueAppend(&client->backlog, into, static_cast<size_t>(n));
                sc->held += static_cast<size_t>(n);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        client->readEnded = true;
        if (sc->output) {
            EndClientSending(sc, client);
        } else if (n < 0) {
            DropClient(sc, client);
        }
        return;
    }
}

// ---- output channels: client bytes to KOBU_Write -------------------------------

void NoteBlocked(ServedChannel *sc) {
    int32_t pending = 0;
    sc->blockedRc = KOBU_Write_Status(sc->channel, &pending);
    sc->blockedPending = pending;
    sc->blocked = true;
}

// Whether a channel refused before still refuses: its state (status result
// and pending bytes) has not moved since. Any served request, reset, flush,
// write or reopening moves it.
bool StillBlocked(ServedChannel *sc) {
    if (!sc->blocked) return false;
    int32_t pending = 0;
    int32_t rc = KOBU_Write_Status(sc->channel, &pending);
    if (rc == sc->blockedRc && pending == sc->blockedPending) return true;
    sc->blocked = false;
    return false;
}

// Writes the front of the client's backlog. KOBU_Write refuses a write that
// does not fit the channel's free room whole, so a refused write is retried
// with halves down to one byte; whatever is refused stays in the backlog.
// Returns false when the channel takes nothing more now (it is then marked
// blocked).
bool WriteBacklog(ServedChannel *sc, ServeClient *client) {
    size_t n = std::min(QueueSize(client->backlog), kChunk);
    while (n > 0) {
        int32_t inBuffer = kNotWritten;
        int32_t rc = KOBU_Write(sc->channel, static_cast<int32_t>(n), QueueFront(client->backlog), &inBuffer);
        // -1 with BytesInBuffer written: the bytes were stored but a request
        // could not be served (out of memory); they stay queued in the channel.
        if (rc == 0 || (rc == -1 && inBuffer != kNotWritten)) {
            QueueConsume(&client->backlog, n);
            sc->held -= n;
            return true;
        }
        if (rc != -1) break;  // closed (-9) or processor gone (-3): wait for that to change
        n /= 2;
    }
    NoteBlocked(sc);
    return false;
}

// Writes what clients sent, a chunk per client in turn, the first writer
// rotating each round so that no client starves the others. Clients that
// left are forgotten once their bytes are written.
void PumpOutput(ServedChannel *sc) {
    auto waiting = [](const ServeClient *c) { return QueueSize(c->backlog) > 0; };
    bool progress = std::any_of(sc->clients.begin(), sc->clients.end(), waiting);
    while (progress && !StillBlocked(sc)) {
        progress = false;
        size_t count = sc->clients.size();
        for (size_t i = 0; i < count && !sc->blocked; ++i) {
            ServeClient *client = sc->clients[(sc->nextWriter + i) % count];
            if (client->dropped || QueueSize(client->backlog) == 0) continue;
            if (WriteBacklog(sc, client)) progress = true;
        }
        if (count > 0) sc->nextWriter = (sc->nextWriter + 1) % count;
    }
    for (ServeClient *client : sc->clients) {
        if (client->readEnded && QueueSize(client->backlog) == 0) DropClient(sc, client);
    }
}

// ---- input channels: KOBU_Read to clients ----------------------------------------

void Disconnect(ServedChannel *sc, ServeClient *client, const char *why) {
    std::fprintf(stderr, "kobu-serve: disconnecting client %s of %s (%s): %s\n", client->name.c_str(),
                 sc->name.c_str(), sc->where.c_str(), why);
    DropClient(sc, client);
}

// Appends n bytes to the client's queue; out of memory, the client is
// disconnected instead (its queue is then released).
void Enqueue(ServedChannel *sc, ServeClient *client, const uint8_t *data, size_t n) {
    try {
        QueueAppend(&client->outbound, data, n);
    } catch (const std::bad_alloc &) {
        Disconnect(sc, client, "no memory for its queue");
    }
}

// Hands the call's batch (n bytes, n may be 0) to an input client with at
// most one send(2): the bytes go to the socket in a socket round, or once
// the client's queue holds a chunk, unless its socket was left full and no
// poll(2) has found it writable since. A batch that finds the queue empty is
// sent straight from the batch and only what the socket leaves is queued. A
// batch that would overflow the queue is queued after the socket has taken
// what it can of the queue; a client whose queue cannot hold the batch even
// then is disconnected, with a line naming it: it never gets a stream with a
// gap.
void FeedClient(KOBU_Server *server, ServedChannel *sc, ServeClient *client, const uint8_t *batch, size_t n) {
    if (client->dropped) return;
    size_t queued = QueueSize(client->outbound);
    if (n > 0 && queued + n > server->queueLimit) {
        SendQueue(sc, client);  // queued > 0: a batch alone never exceeds the smallest limit
        if (client->dropped) return;
        if (QueueSize(client->outbound) + n > server->queueLimit) {
            Disconnect(sc, client, "its queue is full");
            return;
        }
        Enqueue(sc, client, batch, n);
        return;
    }
    bool mayFlush = (server->socketRound || queued + n >= kChunk) && !client->socketFull;
    size_t taken = 0;
    if (n > 0 && queued == 0 && mayFlush) {
        taken = SendOnce(sc, client, batch, n);
        if (client->dropped) return;
        mayFlush = false;
    }
    if (taken < n) Enqueue(sc, client, batch + taken, n - taken);
    if (mayFlush && !client->dropped && QueueSize(client->outbound) > 0) SendQueue(sc, client);
}

// Raw mode, one message: reads n bytes (the current message's length, or a
// chunk of a longer one) into `into`. A current message that someone else had
// partly read before it was served makes a read of its whole length reach
// into the next message, which only matters when that one is not there yet:
// what is there is read then. Returns the bytes read, or -1 when nothing
// could be read (the channel is then unchanged).
int64_t ReadOneMessage(ServedChannel *sc, size_t n, uint8_t *into) {
    int32_t got = 0;
    if (KOBU_Read(sc->channel, static_cast<int32_t>(n), into, &got) != 0) {
        if (got <= 0 || static_cast<size_t>(got) >= n) return -1;
        n = static_cast<size_t>(got);
        if (KOBU_Read(sc->channel, static_cast<int32_t>(n), into, &got) != 0) return -1;
    }
    sc->nextNumber = 0;
    return static_cast<int64_t>(n);
}

// Raw mode, a run of messages that all had `length` bytes so far: one
// KOBU_Read of count whole messages of that length, or, when fewer bytes are
// there, of all that is there (whole messages, whatever their lengths). The
// message numbers before and after tell whether the messages had that length
// indeed; once they did not, the channel's lengths are marked as varying and
// it is read a message at a time from then on. Returns the bytes read, or -1
// when nothing could be read (the channel is then unchanged).
int64_t ReadRun(ServedChannel *sc, uint32_t length, size_t count, uint8_t *into) {
    uint32_t first = 0;
    if (KOBU_GetMsgNumber(sc->channel, &first) != 0) return -1;
    if (sc->nextNumber != 0 && first != sc->nextNumber) {
        // The last run read all there was, and it was not whole messages of
        // this length: the lengths vary.
        sc->runLength = kLengthsVary;
        return ReadOneMessage(sc, length, into);
    }
    size_t want = count * length;
    int32_t got = 0;
    if (KOBU_Read(sc->channel, static_cast<int32_t>(want), into, &got) != 0) {
        if (got <= 0 || static_cast<size_t>(got) >= want) return -1;
        want = static_cast<size_t>(got);
        if (KOBU_Read(sc->channel, static_cast<int32_t>(want), into, &got) != 0) return -1;
    }
    uint32_t messages = static_cast<uint32_t>(want / length);
    uint32_t next = 0;
    sc->nextNumber = 0;
    if (want % length != 0) {
        sc->runLength = kLengthsVary;
    } else if (KOBU_GetMsgNumber(sc->channel, &next) == 0) {
        if (next != first + messages) sc->runLength = kLengthsVary;
    } else {
        sc->nextNumber = first + messages;  // checked when the next message comes
    }
    return static_cast<int64_t>(want);
}

// Raw mode: reads whole messages into batch, up to a chunk (an empty message
// counting as one byte, so that a run of them is bounded too): the library
// then never holds more than about one chunk of queued messages for the
// channel, whatever the data place holds (asking KOBU_Read how much is there
// would queue every message of a record file), and a client that connects
// between two calls starts at a message's first byte. Messages of the length
// all the channel's messages have had so far are read as one run (ReadRun);
// otherwise a message at a time, its length asked first. Should the lengths
// first change while more than a run is waiting, that run may end inside a
// message (the bytes still go out whole and in order). Sets unreadLeft when
// the next message did not fit. Returns the bytes read.
size_t ReadRawBatch(ServedChannel *sc, uint8_t *batch) {
    size_t used = 0;
    size_t budget = kChunk;
    sc->unreadLeft = false;
    while (budget > 0) {
        uint32_t length = 0;
        if (KOBU_GetMsgLength(sc->channel, &length) != 0) break;
        size_t n = length;
        if (n > budget) {
            if (budget < kChunk) {
                sc->unreadLeft = true;
                break;
            }
            n = kChunk;  // longer than a batch (a 16-bit count cannot be): taken a chunk at a time
        }
        int64_t got;
        if (length > 0 && sc->runLength == length && budget / length >= 2) {
            got = ReadRun(sc, length, budget / length, batch + used);
        } else {
            got = ReadOneMessage(sc, n, batch + used);
            // Empty messages say nothing of the length; a run reads past them.
            if (length > 0 && got == static_cast<int64_t>(length) && sc->runLength != length) {
                sc->runLength = sc->runLength == kLengthUnknown ? length : kLengthsVary;
            }
        }
        if (got < 0) break;
        used += static_cast<size_t>(got);  // an empty message is taken by its read of 0 bytes
        budget -= std::max<size_t>(static_cast<size_t>(got), 1);
    }
    return used;
}

// Framed mode: one record per message (header, then payload), whole records
// up to a chunk. Message lengths come from KOBU_GetMsgLength and addresses
// from KOBU_GetMsgChannel, and each message is read whole, so the boundaries
// are the library's own. Sets unreadLeft when the next record did not fit;
// returns the bytes of the records.
size_t ReadFramedBatch(ServedChannel *sc, uint8_t *batch) {
    size_t used = 0;
    size_t skipped = 0;  // headers of messages passed over count against the chunk too
    sc->unreadLeft = false;
    for (;;) {
        uint32_t length = 0;
        uint32_t first = 0;
        uint32_t address = 0;
        if (KOBU_GetMsgLength(sc->channel, &length) != 0) break;
        if (KOBU_GetMsgChannel(sc->channel, &first, &address) != 0) break;
        bool framable = length <= kMaxRecord - kHeaderSize;
        size_t record = kHeaderSize + length;
        if (used + skipped + (framable ? record : kHeaderSize) > kChunk) {
            sc->unreadLeft = true;
            break;
        }
        if (!framable) {
            // The library's own header cannot frame such a message; it is
            // skipped rather than sent with a wrong count.
            std::fprintf(stderr, "kobu-serve: %s (%s): skipping a message of %u bytes, too long to frame\n",
                         sc->name.c_str(), sc->where.c_str(), length);
            KOBU_GotoNextMsg(sc->channel);
            skipped += kHeaderSize;
            continue;
        }
        uint8_t *at = batch + used;
        uint16_t count = static_cast<uint16_t>(record);
        uint16_t proc = static_cast<uint16_t>(sc->procId);
        const uint8_t header[kHeaderSize] = {
            static_cast<uint8_t>(count),         static_cast<uint8_t>(count >> 8),
            static_cast<uint8_t>(proc),          static_cast<uint8_t>(proc >> 8),
            static_cast<uint8_t>(address),       static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
        std::memcpy(at, header, kHeaderSize);
        int32_t got = 0;
        if (KOBU_Read(sc->channel, static_cast<int32_t>(length), at + kHeaderSize, &got) != 0) break;
        used += record;
    }
    return used;
}

// Reads the call's batch of an input channel (at most a chunk of whole
// messages) and hands it to every client; with no client it is dropped.
void PumpInput(KOBU_Server *server, ServedChannel *sc) {
    uint8_t *batch = server->scratch.data();
    size_t n = sc->framed ? ReadFramedBatch(sc, batch) : ReadRawBatch(sc, batch);
    for (ServeClient *client : sc->clients) FeedClient(server, sc, client, batch, n);
}

// Whether the input channel has data not yet read: a message waiting (an
// empty one too; raw mode takes it at the next poll).
bool UnreadData(ServedChannel *sc) {
    uint32_t length = 0;
    return KOBU_GetMsgLength(sc->channel, &length) == 0;
}

// ---- records -------------------------------------------------------------------

void DestroyChannel(ServedChannel *sc) {
    for (ServeClient *client : sc->clients) {
        DropClient(sc, client);
        delete client;
    }
    if (sc->listenFd >= 0) close(sc->listenFd);
    // The socket file goes only while it is still the one bound here.
    struct stat st{};
    if (!sc->socketPath.empty() && lstat(sc->socketPath.c_str(), &st) == 0 && st.st_dev == sc->socketDevice &&
        st.st_ino == sc->socketInode) {
        unlink(sc->socketPath.c_str());
    }
    delete sc;
}

ServedChannel *FindServed(const KOBU_Server *server, void *channel) {
    for (ServedChannel *sc : server->channels) {
        if (sc->channel == channel) return sc;
    }
    return nullptr;
}

bool ClientWantsRead(const KOBU_Server *server, const ServedChannel *sc, const ServeClient *client) {
    if (client->fd < 0 || client->readEnded) return false;
    return !sc->output || BacklogRoom(server, sc, client) > 0;
}

// The poll(2) timeout: the host's; 0 while an input channel holds more than
// the last call read of it, so that a host polling with a timeout still
// moves a chunk a call; else cut short to the end of a pause in accepting so
// that the listeners are polled again then.
int32_t PollTimeout(const KOBU_Server *server, int32_t timeoutMs, bool accepting) {
    auto unread = [](const ServedChannel *sc) { return !sc->output && sc->unreadLeft; };
    if (std::any_of(server->channels.begin(), server->channels.end(), unread)) return 0;
    if (accepting || server->channels.empty()) return timeoutMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(server->acceptResume - std::chrono::steady_clock::now());
    int32_t pause = static_cast<int32_t>(std::max<int64_t>(left.count(), 0));
    return timeoutMs < 0 ? pause : std::min(timeoutMs, pause);
}

// One poll(2) over every socket, then the work its events call for; the
// sends to input clients come after, once the channels are read (a socket
// found writable is only marked so here). A socket that is neither read nor
// written now (an output client over its limits) is left out, so that a
// hang-up it reports does not wake every round. Client records are only
// closed here, never freed, so the index stays valid.
int32_t WaitAndHandle(KOBU_Server *server, int32_t timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<std::pair<ServedChannel *, ServeClient *>> owners;
    bool accepting = std::chrono::steady_clock::now() >= server->acceptResume;
    for (ServedChannel *sc : server->channels) {
        if (accepting) {
            fds.push_back({sc->listenFd, POLLIN, 0});
            owners.emplace_back(sc, nullptr);
        }
        for (ServeClient *client : sc->clients) {
            if (client->fd < 0) continue;
            short events = 0;
            if (ClientWantsRead(server, sc, client)) events |= POLLIN;
            if (QueueSize(client->outbound) > 0) events |= POLLOUT;
            if (events == 0) continue;
            fds.push_back({client->fd, events, 0});
            owners.emplace_back(sc, client);
        }
    }
    timeoutMs = PollTimeout(server, timeoutMs, accepting);
    // With nothing served, "wait until a socket is ready" would wait forever.
    if (fds.empty() && timeoutMs < 0) return KOBU_SERVE_OK;
    int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) return errno == EINTR ? KOBU_SERVE_OK : KOBU_SERVE_ESYSTEM;
    for (size_t i = 0; i < fds.size() && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        auto [sc, client] = owners[i];
        if (client == nullptr) {
            if (std::chrono::steady_clock::now() >= server->acceptResume) AcceptClients(server, sc);
            continue;
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReceiveFromClient(server, sc, client);
        if (fds[i].revents & POLLOUT) client->socketFull = false;
        // Hung up in both directions: an input client can take nothing more.
        if (!client->dropped && !sc->output && (fds[i].revents & (POLLHUP | POLLERR))) DropClient(sc, client);
    }
    return KOBU_SERVE_OK;
}

}  // namespace
}  // namespace kobu

using kobu::ServedChannel;

extern "C" KOBU_SERVE_API int32_t KOBU_ServeCreate(const char *address, KOBU_Server **server) {
    if (server == nullptr) return KOBU_SERVE_EARG;
    *server = nullptr;
    sockaddr_storage parsed{};
    socklen_t length = 0;
    if (!kobu::ParseAddress(address != nullptr ? address : "127.0.0.1", &parsed, &length)) return KOBU_SERVE_EARG;
    KOBU_Server *made = new (std::nothrow) KOBU_Server{};
    if (made == nullptr) return KOBU_SERVE_ENOMEM;
    try {
        made->scratch.resize(kobu::kChunk);
    } catch (const std::bad_alloc &) {
        delete made;
        return KOBU_SERVE_ENOMEM;
    }
    made->address = parsed;
    made->addressLength = length;
    made->queueLimit = KOBU_SERVE_DEFAULT_QUEUE;
    made->backlogLimit = KOBU_SERVE_DEFAULT_BACKLOG;
    made->portBudget = KOBU_SERVE_DEFAULT_BUDGET;
    if (address != nullptr && std::strcmp(address, "127.0.0.1") != 0) {
        std::fprintf(stderr, "kobu-serve: serving on %s as asked, not on the loopback address 127.0.0.1\n", address);
    }
    *server = made;
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeDestroy(KOBU_Server *server) {
    if (server == nullptr) return KOBU_SERVE_OK;
    for (ServedChannel *sc : server->channels) kobu::DestroyChannel(sc);
    delete server;
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeSetQueueLimit(KOBU_Server *server, uint32_t bytes) {
    if (server == nullptr || bytes < KOBU_SERVE_MIN_QUEUE) return KOBU_SERVE_EARG;
    server->queueLimit = bytes;
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeSetBacklogLimit(KOBU_Server *server, uint32_t bytes) {
    if (server == nullptr || bytes == 0) return KOBU_SERVE_EARG;
    server->backlogLimit = bytes;
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeSetPortBudget(KOBU_Server *server, uint32_t bytes) {
    if (server == nullptr || bytes < KOBU_SERVE_MIN_BUDGET) return KOBU_SERVE_EARG;
    server->portBudget = bytes;
    return KOBU_SERVE_OK;
}

namespace kobu {
namespace {

// The checks common to both kinds of port: EARG, ECHANNEL or EEXIST as the
// header says; on success *output tells the channel's kind.
int32_t CheckServable(KOBU_Server *server, HpidRecord *hpid, void *channel, uint32_t flags, bool *output) {
    if (server == nullptr || hpid == nullptr || (flags & ~KOBU_SERVE_FRAMED) != 0) return KOBU_SERVE_EARG;
    if (channel == nullptr) return KOBU_SERVE_ECHANNEL;
    if (FindServed(server, channel) != nullptr) return KOBU_SERVE_EEXIST;
    // The channel's kind, asked of the library: only an output channel has a
    // write status (-9 when it is closed); an input channel answers -4.
    int32_t pending = 0;
    int32_t kind = KOBU_Write_Status(channel, &pending);
    *output = kind == 0 || kind == -9;
    if (!*output && kind != -4) return KOBU_SERVE_ECHANNEL;
    if (*output && (flags & KOBU_SERVE_FRAMED) != 0) return KOBU_SERVE_EARG;
    return KOBU_SERVE_OK;
}

// Adds the served record for a listening socket fd that the server owns
// from then on (it is closed, and a socket file removed, on ENOMEM).
int32_t AddServed(KOBU_Server *server, HpidRecord *hpid, void *channel, const char *name, uint32_t flags,
                  bool output, int fd, uint16_t port, const char *path, dev_t device, ino_t inode) {
    ServedChannel *sc = nullptr;
    try {
        sc = new ServedChannel{};
        sc->channel = channel;
        sc->procId = static_cast<uint32_t>(hpid->ProcID);
        sc->output = output;
        sc->framed = (flags & KOBU_SERVE_FRAMED) != 0;
        sc->runLength = kLengthUnknown;
        sc->name = name != nullptr ? name : "channel";
        sc->listenFd = fd;
        sc->port = port;
        // Formatted with snprintf: std::to_string would leave a template instance exported.
        char where[16];
        snprintf(where, sizeof where, "port %u", static_cast<unsigned>(port));
        sc->where = path != nullptr ? std::string("unix:") + path : where;
        if (path != nullptr) sc->socketPath = path;
        sc->socketDevice = device;
        sc->socketInode = inode;
        server->channels.push_back(sc);
    } catch (const std::bad_alloc &) {
        if (sc != nullptr) {
            DestroyChannel(sc);
        } else {
            close(fd);
            if (path != nullptr) unlink(path);
        }
        return KOBU_SERVE_ENOMEM;
    }
    return KOBU_SERVE_OK;
}

}  // namespace
}  // namespace kobu

extern "C" KOBU_SERVE_API int32_t KOBU_ServeChannel(KOBU_Server *server, HpidRecord *hpid, void *channel,
                                                    const char *name, uint16_t port, uint32_t flags,
                                                    uint16_t *boundPort) {
    bool output = false;
    int32_t rc = kobu::CheckServable(server, hpid, channel, flags, &output);
    if (rc != KOBU_SERVE_OK) return rc;
    uint16_t bound = 0;
    int fd = kobu::OpenListener(server->address, server->addressLength, port, &bound);
    if (fd < 0) return KOBU_SERVE_ESYSTEM;
    rc = kobu::AddServed(server, hpid, channel, name, flags, output, fd, bound, nullptr, 0, 0);
    if (rc == KOBU_SERVE_OK && boundPort != nullptr) *boundPort = bound;
    return rc;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeChannelUnix(KOBU_Server *server, HpidRecord *hpid, void *channel,
                                                        const char *name, const char *path, uint32_t flags) {
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        return KOBU_SERVE_EARG;
    }
    bool output = false;
    int32_t rc = kobu::CheckServable(server, hpid, channel, flags, &output);
    if (rc != KOBU_SERVE_OK) return rc;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = kobu::OpenUnixListener(path, &device, &inode);
    if (fd < 0) return KOBU_SERVE_ESYSTEM;
    return kobu::AddServed(server, hpid, channel, name, flags, output, fd, 0, path, device, inode);
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeRemove(KOBU_Server *server, void *channel) {
    if (server == nullptr) return KOBU_SERVE_EARG;
    ServedChannel *sc = kobu::FindServed(server, channel);
    if (sc == nullptr) return KOBU_SERVE_ENOENT;
    std::erase(server->channels, sc);
    kobu::DestroyChannel(sc);
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServePort(KOBU_Server *server, void *channel, uint16_t *port) {
    if (server == nullptr || port == nullptr) return KOBU_SERVE_EARG;
    ServedChannel *sc = kobu::FindServed(server, channel);
    if (sc == nullptr) return KOBU_SERVE_ENOENT;
    *port = sc->port;
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServeClients(KOBU_Server *server, void *channel, uint32_t *count) {
    if (server == nullptr || count == nullptr) return KOBU_SERVE_EARG;
    ServedChannel *sc = kobu::FindServed(server, channel);
    if (sc == nullptr) return KOBU_SERVE_ENOENT;
    uint32_t open = 0;
    for (const kobu::ServeClient *client : sc->clients) open += client->dropped ? 0 : 1;
    *count = open;
    return KOBU_SERVE_OK;
}

// EARG for a null server or out pointer, ENOENT for a channel not served;
// *count is untouched then.
extern "C" KOBU_SERVE_API int32_t KOBU_ServeConnections(KOBU_Server *server, void *channel, uint32_t *count) {
    if (server == nullptr || count == nullptr) return KOBU_SERVE_EARG;
    ServedChannel *sc = kobu::FindServed(server, channel);
    if (sc == nullptr) return KOBU_SERVE_ENOENT;
    *count = sc->accepted;
    return KOBU_SERVE_OK;
}

// EARG for a null server or out pointer, ENOENT for a channel not served;
// *bytes is untouched then.
extern "C" KOBU_SERVE_API int32_t KOBU_ServeQueued(KOBU_Server *server, void *channel, uint64_t *bytes) {
    if (server == nullptr || bytes == nullptr) return KOBU_SERVE_EARG;
    ServedChannel *sc = kobu::FindServed(server, channel);
    if (sc == nullptr) return KOBU_SERVE_ENOENT;
    uint64_t held = 0;
    for (const kobu::ServeClient *client : sc->clients) {
        if (client->dropped) continue;
        held += kobu::QueueSize(sc->output ? client->backlog : client->outbound);
    }
    if (!sc->output && held == 0 && kobu::UnreadData(sc)) held = 1;
    *bytes = held;
    return KOBU_SERVE_OK;
}

extern "C" KOBU_SERVE_API int32_t KOBU_ServePoll(KOBU_Server *server, int32_t timeoutMs) {
    if (server == nullptr) return KOBU_SERVE_EARG;
    try {
        // Socket work once per interval for a host that spins with timeout 0;
        // every call with a timeout does it. Every call then reads a batch of
        // each input channel into its clients' queues and makes at most one
        // send(2) per client: of every non-empty queue in a socket round, of
        // a queue holding a chunk in the calls between.
        auto now = std::chrono::steady_clock::now();
        bool socketRound = timeoutMs != 0 || now - server->lastSocketRound >= kobu::kSocketInterval;
        server->socketRound = socketRound;
        int32_t rc = KOBU_SERVE_OK;
        if (socketRound) {
            server->lastSocketRound = now;
            rc = kobu::WaitAndHandle(server, timeoutMs);
        }
        for (ServedChannel *sc : server->channels) {
            if (sc->output) {
                kobu::PumpOutput(sc);
            } else {
                kobu::PumpInput(server, sc);
            }
            kobu::SweepClients(sc);
        }
        return rc;
    } catch (const std::bad_alloc &) {
        return KOBU_SERVE_ENOMEM;
    }
}
