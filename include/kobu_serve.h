/* kobu_serve.h - TCP and Unix-socket channel server for KOBU channels (libkobu-serve.so).
 *
 * Lets programs outside the host's process follow a target's channels: a
 * terminal, a plotting script, a test harness. The host opens channels with
 * KOBU_OpenChannel as usual, creates a server, maps one TCP port to each
 * channel and calls KOBU_ServePoll from its own loop. The server has no
 * threads: every socket is non-blocking and all work happens inside the
 * calls below, on the host's thread (the thread that also calls libkobu).
 *
 * What flows on a port
 * - Input channel (target to host): what KOBU_Read returns is sent to every
 *   connected client, as raw payload bytes, or with KOBU_SERVE_FRAMED one
 *   record per message: the 8-byte record-file message header (u16 count of
 *   the whole record, header included; u16 ProcID; u32 channel address;
 *   little-endian) followed by the payload. The ProcID is that of the
 *   processor the channel was opened on. Clients see the data read after
 *   they connected; data read while no client is connected is dropped.
 *   Bytes that clients send on such a port are read and ignored.
 * - Output channel (host to target): what a client sends is written with
 *   KOBU_Write in the order it was sent. Bytes the channel refuses (no
 *   room, channel closed, processor gone) stay queued in the server and
 *   are retried on later polls; while a client's backlog is full its socket
 *   is not read, so TCP slows the sender down. A client that sends and
 *   leaves keeps its bytes: they are written before it is forgotten. All the
 *   clients of a port share a budget (16 MiB by default, clients that have
 *   left included); while it is full none of the port's sockets is read.
 * Input channels are read whole messages at a time (raw mode too), at most
 * 64 KiB of a channel per KOBU_ServePoll call (an empty message counting as
 * one byte), so the library holds about one chunk of a channel's messages
 * whatever the data place holds, and a client starts at a message's first
 * byte. (Raw mode reads messages of the length all of a channel's messages
 * have had so far many at a time; should a length first differ while more
 * than 64 KiB is waiting, one call may end inside a message, the bytes still
 * going out in order; such a channel is read a message at a time from then.)
 *
 * Accepting: when the process runs out of descriptors (or the kernel of
 * memory), the server stops accepting for 100 ms at a time, with one line on
 * standard error, instead of waking for the pending connection every round.
 *
 * Clients: several per port. Each has a bounded queue of bytes not yet taken
 * by its socket (1 MiB by default). A client whose queue would overflow is
 * disconnected with one line on standard error naming it; it is never fed a
 * gap, and it never slows the host or the other clients.
 *
 * Address: the server listens on 127.0.0.1 unless the host names another
 * numeric IPv4 or IPv6 address, in which case it says so on standard error.
 * Every local user can connect to a TCP port on 127.0.0.1; a channel served
 * on a Unix domain socket (KOBU_ServeChannelUnix) is open to this user only.
 *
 * Results: every call returns an int32_t status: KOBU_SERVE_OK (0) or one of
 * the negative codes below. A system failure (KOBU_SERVE_ESYSTEM) leaves the
 * reason in errno.
 *
 * Lifetimes: a served input channel must be removed (KOBU_ServeRemove or
 * KOBU_ServeDestroy) before the host closes it with KOBU_CloseChannel.
 */
#ifndef KOBU_SERVE_H
#define KOBU_SERVE_H

#include <stdint.h>

#include "kobu.h"

#if defined(KOBU_SERVE_BUILDING_LIBRARY)
#define KOBU_SERVE_API __attribute__((visibility("default")))
#else
#define KOBU_SERVE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KOBU_Server KOBU_Server; /* opaque; made by KOBU_ServeCreate */

/* Status codes. */
#define KOBU_SERVE_OK        0   /* success */
#define KOBU_SERVE_EARG     -1   /* bad argument: null pointer, bad address or limit, unknown flag */
#define KOBU_SERVE_ESYSTEM  -2   /* a socket call failed; errno tells why (e.g. EADDRINUSE) */
#define KOBU_SERVE_ECHANNEL -3   /* libkobu refuses the channel handle (null, or its processor is not live) */
#define KOBU_SERVE_EEXIST   -4   /* the channel is already served by this server */
#define KOBU_SERVE_ENOENT   -5   /* the channel is not served by this server */
#define KOBU_SERVE_ENOMEM   -6   /* out of memory */

/* Flags of KOBU_ServeChannel. */
#define KOBU_SERVE_FRAMED 0x1u   /* input channel: one header-framed record per message */

/* Defaults and bounds of the limits. */
#define KOBU_SERVE_DEFAULT_QUEUE   1048576u /* bytes queued per client before it is disconnected */
#define KOBU_SERVE_MIN_QUEUE       65536u   /* a queue always holds one whole framed message */
#define KOBU_SERVE_DEFAULT_BACKLOG 65536u   /* bytes per client waiting for KOBU_Write */
#define KOBU_SERVE_DEFAULT_BUDGET  16777216u /* bytes per output port waiting for KOBU_Write, all clients */
#define KOBU_SERVE_MIN_BUDGET      65536u

/* Creates a server that will listen on address (a numeric IPv4 or IPv6
 * address; null means 127.0.0.1). Nothing listens until a channel is served.
 * EARG for a null out pointer or an address that is not numeric. */
KOBU_SERVE_API int32_t KOBU_ServeCreate(const char *address, KOBU_Server **server);

/* Closes every port and client and frees the server; bytes still queued are
 * dropped. A null server is ignored. */
KOBU_SERVE_API int32_t KOBU_ServeDestroy(KOBU_Server *server);

/* Bytes a client may have queued before it is disconnected (at least
 * KOBU_SERVE_MIN_QUEUE), for every client from now on. */
KOBU_SERVE_API int32_t KOBU_ServeSetQueueLimit(KOBU_Server *server, uint32_t bytes);

/* Bytes per client held for an output channel before its socket is no longer
 * read (at least 1). */
KOBU_SERVE_API int32_t KOBU_ServeSetBacklogLimit(KOBU_Server *server, uint32_t bytes);

/* Bytes an output channel's port holds for KOBU_Write, over all its clients,
 * those that have left included (each of these also costs 256 bytes for its
 * record), at least KOBU_SERVE_MIN_BUDGET; for every port from now on. While
 * a port's budget is full its sockets are not read: the senders wait, nothing
 * is dropped. EARG for a null server or a smaller budget. */
KOBU_SERVE_API int32_t KOBU_ServeSetPortBudget(KOBU_Server *server, uint32_t bytes);

/* Serves channel (a handle from KOBU_OpenChannel on processor hpid) on port;
 * port 0 picks a free port. name (may be null) appears in lines on standard
 * error. flags: 0 or KOBU_SERVE_FRAMED (input channels only). The bound port
 * is stored through boundPort when it is not null. Whether the channel is an
 * input or an output channel is asked of libkobu. */
KOBU_SERVE_API int32_t KOBU_ServeChannel(KOBU_Server *server, HpidRecord *hpid, void *channel, const char *name,
                                         uint16_t port, uint32_t flags, uint16_t *boundPort);

/* Serves channel on a Unix domain socket at path instead of a TCP port: only
 * this user (and root) can connect. The socket file is made with mode 0600
 * whatever the umask, before anyone can connect; a stale socket file of this
 * user at path (nobody listening) is replaced, anything else there gives
 * ESYSTEM with errno EADDRINUSE. The file is removed when the channel stops
 * being served. Put it in a directory only this user can write (for example
 * $XDG_RUNTIME_DIR). EARG for a null or empty path or one of 108 bytes or
 * more; otherwise as KOBU_ServeChannel. KOBU_ServePort gives 0 for it. */
KOBU_SERVE_API int32_t KOBU_ServeChannelUnix(KOBU_Server *server, HpidRecord *hpid, void *channel, const char *name,
                                             const char *path, uint32_t flags);

/* Stops serving channel: closes its port and its clients. */
KOBU_SERVE_API int32_t KOBU_ServeRemove(KOBU_Server *server, void *channel);

/* The port a served channel listens on. */
KOBU_SERVE_API int32_t KOBU_ServePort(KOBU_Server *server, void *channel, uint16_t *port);

/* The number of clients connected to a served channel's port (including
 * clients that left an output channel and whose bytes are still queued). */
KOBU_SERVE_API int32_t KOBU_ServeClients(KOBU_Server *server, void *channel, uint32_t *count);

/* The number of clients that have connected to a served channel's port since
 * it was served, those gone since included (it stops at 0xFFFFFFFF). A host
 * that waits for its clients before it starts counts these: a client may
 * send its bytes to an output channel and leave before the others arrive. */
KOBU_SERVE_API int32_t KOBU_ServeConnections(KOBU_Server *server, void *channel, uint32_t *count);

/* Bytes the server still holds for a served channel: for an input channel
 * those queued for its clients and not yet taken by their sockets, plus one
 * while the channel has data not yet read (so 0 means every client has been
 * handed everything); for an output channel those received from clients and
 * not yet taken by KOBU_Write. A host that ends its session polls until this
 * is 0 before it destroys the server, so that no client misses the end. */
KOBU_SERVE_API int32_t KOBU_ServeQueued(KOBU_Server *server, void *channel, uint64_t *bytes);

/* One round of work: waits up to timeoutMs milliseconds (0: not at all,
 * negative: until a socket is ready) for socket activity, accepts clients,
 * moves what clients sent towards KOBU_Write, reads every served input
 * channel (up to 64 KiB each, see above) into its clients' queues and then
 * sends each client's queue with one send(2), its socket taking what it can
 * (with nothing served a negative timeout returns at once; while an input
 * channel holds more than the last call read of it, the call does not wait).
 * Data the target sends reaches libkobu through the driver's calls, not
 * through a socket, so a host loop calls this with a short timeout. ESYSTEM
 * when poll(2) fails (not for an interrupted wait).
 * A host may also call it with timeout 0 from a loop that never waits: the
 * socket work (poll(2), accepting, receiving, sending) is then done at most
 * once a millisecond, and the calls in between only read the input channels
 * into the clients' queues and send a queue once it holds 64 KiB, so that
 * the host pays a few system calls per millisecond rather than per message.
 * Clients get the same bytes, up to a millisecond later; every call with a
 * non-zero timeout does the socket work. */
KOBU_SERVE_API int32_t KOBU_ServePoll(KOBU_Server *server, int32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* KOBU_SERVE_H */
