/* kobu_gdb.h - an emulator driver that reaches targets through a GDB server (libkobu-gdb.so).
 *
 * Nearly every debug probe and emulator offers a GDB server (the GDB remote
 * serial protocol over TCP). This driver connects to one, registers one
 * processor with the KOBU server through the processor's HpidRecord, as any
 * driver does, and carries out every request of the server with memory
 * packets: word reads and writes, flow pause and resume, host-to-target
 * transfers, link restart and commands. It finds the firmware's control
 * block (docs/target-protocol.md) and moves the target's messages over its
 * ring transport or its mailbox, or serves a firmware that has only the
 * server's target mailbox (three words and a slot, no control block).
 *
 * Threads: none. The host calls KOBU_GdbPoll from its own loop; every socket
 * wait has a time-out. Every call below runs on the host's thread, the one
 * that also calls libkobu.
 *
 * Memory access while the target runs: with KOBU_GDB_HALT (the default, safe
 * with any server) the driver halts the target for each poll and for every
 * access the server makes outside a poll (channel enable words, flow
 * requests during a host read), and lets it run again at once; while it
 * holds the target halted one block read serves the word reads that fall
 * inside it and writes are merged and sent in the server's order before the
 * target continues. With KOBU_GDB_RUNNING (servers with background memory
 * access, e.g. on Cortex-M) every access goes out as the server makes it and
 * the target is never halted.
 *
 * Requests: word reads and writes (codes 0-3) become 'm'/'M' packets at the
 * family's byte address (Kelvo and Ploen units are 2 bytes; Tuvik addresses
 * arrive doubled); a transfer (57) goes into the firmware's down ring and is
 * refused for now (it stays queued in the server) while the ring has no
 * room; a flow request (62) writes the control block's flow word, and on a
 * target without a control block (mailbox words only) is answered with
 * success and nothing else, since the mailbox already holds the target to
 * one message per poll; restart link (63) succeeds while connected; command
 * 0 answers the link status (1, an active data link, while connected).
 *
 * Failures: a server that is not there, goes away or sends garbage ends the
 * connection; the driver then unregisters its processor (outside any server
 * callback), KOBU_GdbPoll returns KOBU_GDB_EGONE and KOBU_GdbError gives one
 * line naming the server's address. The host keeps running and calls
 * KOBU_GdbDetach to free the driver.
 *
 * Results: 0 (KOBU_GDB_OK) or one of the negative codes below.
 */
#ifndef KOBU_GDB_H
#define KOBU_GDB_H

#include <stdint.h>

#include "kobu.h"

#if defined(KOBU_GDB_BUILDING_LIBRARY)
#define KOBU_GDB_API __attribute__((visibility("default")))
#else
#define KOBU_GDB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KOBU_GdbDriver KOBU_GdbDriver; /* opaque; made by KOBU_GdbAttach */

/* Status codes. */
#define KOBU_GDB_OK        0
#define KOBU_GDB_EARG     -1  /* bad argument: null pointer, address text, option out of range */
#define KOBU_GDB_ECONNECT -2  /* the GDB server could not be reached or broke off */
#define KOBU_GDB_ENOBLOCK -3  /* no valid control block at the address or in the range */
#define KOBU_GDB_EREGISTER -4 /* the KOBU server refused the registration */
#define KOBU_GDB_ETARGET  -5  /* the GDB server refused a memory access (an address it cannot reach) */
#define KOBU_GDB_EGONE    -6  /* the connection is gone; the processor has been unregistered */
#define KOBU_GDB_ENOMEM   -7  /* out of memory */
#define KOBU_GDB_ENOTGDB  -8  /* the peer does not speak the GDB remote protocol (garbage, bad checksums,
                                 or it hung up before the handshake was done) */
#define KOBU_GDB_ETIMEOUT -9  /* the GDB server (or the target behind it) stopped answering */
#define KOBU_GDB_EVERSION -10 /* a control block of another version than this driver's (1) */

/* Memory access (KOBU_GdbOptions.access). */
#define KOBU_GDB_HALT    0   /* halt around each poll and each access outside a poll (default) */
#define KOBU_GDB_RUNNING 1   /* the server reads and writes memory while the target runs */

/* Transports (KOBU_GdbOptions.transport). */
#define KOBU_GDB_TRANSPORT_AUTO    0  /* what the control block has active (ring when offered) */
#define KOBU_GDB_TRANSPORT_RING    1
#define KOBU_GDB_TRANSPORT_MAILBOX 2

/* Target events reported through KOBU_GdbOptions.onEvent. */
#define KOBU_GDB_EVENT_RESET  1   /* the target restarted: the host calls KOBU_OnEvent(hpid, KOBU_EVENT_RESET) */
#define KOBU_GDB_EVENT_HALTED 2   /* the target stopped on its own (breakpoint, fault): the driver left it halted */
#define KOBU_GDB_EVENT_EXITED 3   /* the GDB server reports the program exited or was killed */

typedef void (*KOBU_GdbEventHandler)(KOBU_GdbDriver *driver, int32_t event, void *context);

typedef struct KOBU_GdbOptions {
    uint32_t family;          /* KOBU_FAMILY_*; default Zorin */
    uint32_t endian;          /* KOBU_LITTLE_ENDIAN (default) or KOBU_BIG_ENDIAN */
    uint32_t access;          /* KOBU_GDB_HALT (default) or KOBU_GDB_RUNNING */
    uint32_t transport;       /* KOBU_GDB_TRANSPORT_*; default AUTO */
    uint32_t controlBlock;    /* target address of the control block; 0: scan the RAM range */
    uint32_t ramStart;        /* RAM range: scanned for the control block when no address is */
    uint32_t ramLength;       /*   given, and the bound every address of the block must lie in */
    uint32_t mailbox[3];      /* no control block: target addresses of the mailbox pointer, flag
                                 and channel words (all three non-zero), sent with command 6 */
    uint32_t resume;          /* 1 (default): resume a target found halted at attach */
    int32_t timeoutMs;        /* every wait for the GDB server; default 2000 */
    int32_t pollIntervalMs;   /* the longest pause between two polls; default 5 */
    KOBU_GdbEventHandler onEvent; /* may be null */
    void *context;            /* handed to onEvent */
    const char *boardName;    /* registration names (copied); default "gdb target" and */
    const char *cpuName;      /*   the server's address */
} KOBU_GdbOptions;

/* Counters since attach, for the host's display and the benchmarks. */
typedef struct KOBU_GdbStatistics {
    uint64_t polls;           /* poll cycles made */
    uint64_t messages;        /* target-to-host messages handed to the server (read requests included) */
    uint64_t messageBytes;    /* their bytes, headers included */
    uint64_t transfers;       /* host-to-target transfers delivered */
    uint64_t transferBytes;   /* their data bytes */
    uint64_t packets;         /* packets sent to the GDB server */
    uint64_t haltedUs;        /* microseconds the driver held the target halted */
    uint64_t attachedUs;      /* microseconds since attach */
    uint64_t resets;          /* target restarts seen */
    uint64_t brokenRecords;   /* up-ring records that made no sense (skipped, with KOBU_GdbError set) */
    uint32_t targetDropped;   /* the control block's count of messages the target gave up */
    uint32_t bootCount;       /* the control block's boot count */
} KOBU_GdbStatistics;

/* One channel of the control block. */
typedef struct KOBU_GdbChannel {
    uint32_t address;         /* the channel address to open */
    uint32_t direction;       /* 0 target to host (input channel), 1 host to target (output) */
    uint32_t format;          /* 0 hex, 1 text, 2 u8, 3 i16, 4 u16, 5 i32, 6 u32, 7 f32 */
    char name[32];            /* NUL-terminated; empty when the firmware gave none */
} KOBU_GdbChannel;

/* Fills options with the defaults above; never fails. */
KOBU_GDB_API void KOBU_GdbDefaults(KOBU_GdbOptions *options);

/* Connects to the GDB server at hostPort ("a.b.c.d:port" or "[v6]:port",
 * numeric), finds the control block (or takes the mailbox words), registers
 * the processor of hpid with the KOBU server and reports its data link up
 * (command 1), selects the transport, and lets the target run (unless
 * options->resume is 0). options may be null for the defaults. On failure
 * nothing stays registered or connected and *driver is null; the reason is
 * in KOBU_GdbLastError. Failures: EARG; ECONNECT (nothing listens, or the
 * server went away after the handshake); ENOTGDB; ETIMEOUT; ENOBLOCK (no valid block at the
 * address or in the range, or no transport the driver can use); EVERSION;
 * EREGISTER (the KOBU server refused the processor or the mailbox words). */
KOBU_GDB_API int32_t KOBU_GdbAttach(HpidRecord *hpid, const char *hostPort, const KOBU_GdbOptions *options,
                                    KOBU_GdbDriver **driver);

/* One round of the host's loop: waits up to timeoutMs (0: not at all) until
 * the next poll is due or the target stops, then polls: halts the target
 * (KOBU_GDB_HALT), hands every message waiting in the target to the server,
 * delivers host data (KOBU_Process_Data_Queue), and lets the target run.
 * The pause between polls shrinks to nothing while data waits and grows to
 * pollIntervalMs when there is none. EGONE once the connection is gone. */
KOBU_GDB_API int32_t KOBU_GdbPoll(KOBU_GdbDriver *driver, int32_t timeoutMs);

/* Unregisters the processor (when still registered), leaves the target
 * running, detaches from the GDB server and frees the driver. A null
 * driver is ignored. */
KOBU_GDB_API int32_t KOBU_GdbDetach(KOBU_GdbDriver *driver);

/* The driver's last failure, one line naming the server; "" when none. */
KOBU_GDB_API const char *KOBU_GdbError(const KOBU_GdbDriver *driver);

/* Why the connection is gone, once KOBU_GdbPoll returned EGONE: ECONNECT
 * (closed or broken), ETIMEOUT (no answer in time) or ENOTGDB (nonsense
 * from the server); OK while it is not gone. */
KOBU_GDB_API int32_t KOBU_GdbGoneReason(const KOBU_GdbDriver *driver);

/* The failure of the last KOBU_GdbAttach that returned no driver (per process). */
KOBU_GDB_API const char *KOBU_GdbLastError(void);

/* Reads or writes target memory through the driver, with its access rule
 * (halting around the access in KOBU_GDB_HALT). ETARGET when the server
 * refuses the address, EGONE when the connection is gone. */
KOBU_GDB_API int32_t KOBU_GdbReadMemory(KOBU_GdbDriver *driver, uint32_t address, void *data, uint32_t length);
KOBU_GDB_API int32_t KOBU_GdbWriteMemory(KOBU_GdbDriver *driver, uint32_t address, const void *data, uint32_t length);

/* The control block's address (0 for a mailbox-only target). */
KOBU_GDB_API int32_t KOBU_GdbControlBlock(const KOBU_GdbDriver *driver, uint32_t *address);

/* The control block's channels: their number, and one of them by index. */
KOBU_GDB_API int32_t KOBU_GdbChannelCount(const KOBU_GdbDriver *driver, uint32_t *count);
KOBU_GDB_API int32_t KOBU_GdbChannelAt(const KOBU_GdbDriver *driver, uint32_t index, KOBU_GdbChannel *channel);

/* The transport in use (KOBU_GDB_TRANSPORT_RING or _MAILBOX). */
KOBU_GDB_API int32_t KOBU_GdbTransport(const KOBU_GdbDriver *driver, uint32_t *transport);

/* Counters since attach. */
KOBU_GDB_API int32_t KOBU_GdbStats(const KOBU_GdbDriver *driver, KOBU_GdbStatistics *statistics);

#ifdef __cplusplus
}
#endif

#endif /* KOBU_GDB_H */
