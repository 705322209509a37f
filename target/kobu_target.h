/* kobu_target.h - the firmware side of KOBU's data channels (control block, ring and mailbox transports). */
#ifndef KOBU_TARGET_H
#define KOBU_TARGET_H

/*
 * Copy kobu_target.h and kobu_target.c into a firmware. The library keeps all
 * of its state in one global object, kobu_cb, laid out as
 * docs/target-protocol.md says: the 96-byte control block at its start, then
 * the channel descriptors, the channel names, the ring headers, the mailbox
 * slot and the ring buffers. A host finds it by the symbol kobu_cb or by
 * scanning RAM for its magic, and drives it only by reading and writing
 * memory.
 *
 * Freestanding C99: no heap, no libc. Not reentrant: every call comes from one
 * context (the main loop, or one task), never from an interrupt handler as
 * well. The host is the other party; every word it writes is volatile here
 * and each ordered write is separated by a compiler barrier, which is enough
 * on a single-core microcontroller without a data cache. A core with caches or
 * a write buffer between it and the debug port needs KOBU_BARRIER defined as a
 * data memory barrier.
 *
 * Sizes (override with -D): KOBU_MAX_CHANNELS (8), KOBU_UP_RING_SIZE (8192),
 * KOBU_DOWN_RING_SIZE (2048), KOBU_MAX_MESSAGE (1024, header included, a
 * multiple of 4), KOBU_TRANSPORTS (3: ring and mailbox; 1 ring only; 2
 * mailbox only), KOBU_STORAGE_ATTR (attributes of kobu_cb, e.g.
 * __attribute__((section(".noinit"))) so that boot_count survives a reset).
 *
 * Host build (-DKOBU_TARGET_HOST, for unit tests and simulated targets): the
 * embedding program defines kobu_host_to_target(), which gives the target
 * address of a host object (kobu_cb and its parts, request records, read
 * buffers), and may define kobu_host_wait(), called at every turn of a wait.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KOBU_MAX_CHANNELS
#define KOBU_MAX_CHANNELS 8
#endif
#ifndef KOBU_UP_RING_SIZE
#define KOBU_UP_RING_SIZE 8192
#endif
#ifndef KOBU_DOWN_RING_SIZE
#define KOBU_DOWN_RING_SIZE 2048
#endif
#ifndef KOBU_MAX_MESSAGE
#define KOBU_MAX_MESSAGE 1024
#endif
#ifndef KOBU_TRANSPORTS
#define KOBU_TRANSPORTS 3
#endif
#ifndef KOBU_STORAGE_ATTR
#define KOBU_STORAGE_ATTR
#endif

#define KOBU_TRANSPORT_RING 1u
#define KOBU_TRANSPORT_MAILBOX 2u

/* Channel directions and formats (the descriptor's info word). */
#define KOBU_UP 0   /* target to host */
#define KOBU_DOWN 1 /* host to target */
#define KOBU_FMT_HEX 0
#define KOBU_FMT_TEXT 1
#define KOBU_FMT_U8 2
#define KOBU_FMT_I16 3
#define KOBU_FMT_U16 4
#define KOBU_FMT_I32 5
#define KOBU_FMT_U32 6
#define KOBU_FMT_F32 7

#define KOBU_MAGIC "KOBU-CONTROL-BLK" /* 16 bytes, no terminator in the block */
#define KOBU_VERSION 1u
#define KOBU_CHANNEL_ENABLED 0x1010u   /* descriptor enable word of an enabled channel */
#define KOBU_COUNT_WHOLE 0xFFFFFFFFu   /* descriptor count word: the last transfer was whole */
#define KOBU_REQUEST_CHANNEL 1u        /* message chan of a read request */
#define KOBU_NAME_BYTES 32             /* a name: at most 31 characters and the NUL */
#define KOBU_MAX_PAYLOAD (KOBU_MAX_MESSAGE - 8) /* data bytes of one message */

/* One channel the firmware declares to kobu_init. */
typedef struct {
    const char *name;  /* at most 31 characters; NULL for none */
    uint8_t direction; /* KOBU_UP or KOBU_DOWN */
    uint8_t format;    /* KOBU_FMT_* */
} kobu_channel_def;

/* A channel descriptor (16 bytes); its address is the channel's address. */
typedef struct kobu_channel {
    volatile uint32_t enable; /* host: KOBU_CHANNEL_ENABLED, else disabled */
    volatile uint32_t count;  /* host: byte count of a partial mailbox transfer */
    uint32_t name;            /* target address of the name, 0 for none */
    uint32_t info;            /* bit 0 direction, bits 8..15 format */
} kobu_channel;

/* A ring header (16 bytes). The side that does not own write/read writes it. */
typedef struct {
    uint32_t buffer;         /* target address of the ring's bytes */
    uint32_t size;           /* bytes in the ring */
    volatile uint32_t write; /* up ring: target; down ring: host */
    volatile uint32_t read;  /* up ring: host; down ring: target */
} kobu_ring;

/* The control block (96 bytes), the first part of kobu_cb. */
typedef struct {
    char magic[16];
    uint32_t version;
    uint32_t size;
    uint32_t boot_count;
    volatile uint32_t host_token;
    volatile uint32_t flow;
    uint32_t dropped;
    uint32_t offered;
    volatile uint32_t active;
    uint32_t channel_count;
    uint32_t channels;
    uint32_t up_ring;
    uint32_t down_ring;
    volatile uint32_t mb_msgptr;   /* target writes the slot address, host writes 0 */
    volatile uint32_t mb_flag;     /* host writes notify, target writes 0 */
    volatile uint32_t mb_chanword; /* host */
    uint32_t mb_slot;
    uint32_t mb_slot_size;
    uint32_t max_message;
    uint32_t reserved[2];
} kobu_control;

/*
 * A read request, owned by the caller (a static or long-lived object: the
 * library links outstanding requests through it, and its address is the
 * request's notify value). Its fields are the library's.
 */
typedef struct kobu_request {
    struct kobu_request *next; /* next outstanding request */
    kobu_channel *channel;
    void *buffer;
    uint32_t size;
    uint32_t received;
    uint32_t state;
} kobu_request;

/* Everything the library keeps: one object, found by the host. What the
 * host reads at every poll comes first (the block, the ring headers, the
 * mailbox slot), so that one block read of a few kilobytes covers it. */
typedef struct {
    kobu_control control;
    kobu_channel channels[KOBU_MAX_CHANNELS];
    char names[KOBU_MAX_CHANNELS][KOBU_NAME_BYTES];
#if KOBU_TRANSPORTS & 1
    kobu_ring up;
    kobu_ring down;
#endif
#if KOBU_TRANSPORTS & 2
    uint32_t slot[KOBU_MAX_MESSAGE / 4];
#endif
#if KOBU_TRANSPORTS & 1
    uint8_t up_bytes[KOBU_UP_RING_SIZE];
    volatile uint8_t down_bytes[KOBU_DOWN_RING_SIZE];
#endif
    kobu_request *pending; /* outstanding read requests (library only) */
} kobu_block;

extern KOBU_STORAGE_ATTR kobu_block kobu_cb;

/*
 * Initialises kobu_cb with the channels defs[0..count-1] in the order of
 * docs/target-protocol.md: boot_count taken from a block left intact in RAM
 * (magic and version 1) plus one, else 1; the block cleared and every field
 * written (flow 1, channels enabled, the ring as the active transport when
 * it is built in); the magic last. Outstanding read requests are forgotten.
 * Returns 0, or -1 when count exceeds KOBU_MAX_CHANNELS, defs is NULL with a
 * non-zero count, or a definition has a bad direction, format or a name
 * longer than 31 characters; kobu_cb is left unchanged on failure.
 */
int kobu_init(const kobu_channel_def *defs, unsigned count);

/* Returns the descriptor of channel index (its address is the channel's
 * address), or NULL when there is no such channel. */
kobu_channel *kobu_channel_at(unsigned index);

/*
 * Sends len bytes of data on up-channel ch, without waiting: one message, or
 * several of at most KOBU_MAX_PAYLOAD bytes, through the active transport.
 * Returns the bytes taken, always whole messages: fewer than len when the
 * transport filled up part way. Returns 0 and sends nothing when len is 0,
 * data is NULL, ch is not an enabled up-channel of kobu_cb, or the flow is
 * paused or there is no room for the first message. Every message not sent
 * for lack of room or because the flow is paused counts in dropped.
 */
uint32_t kobu_write(kobu_channel *ch, const void *data, uint32_t len);

/*
 * Like kobu_write, but spins while there is no room or the flow is paused,
 * so that it takes all len bytes and drops nothing. Returns early (with the
 * bytes of the whole messages sent so far) only when ch is or becomes
 * disabled, or is not an up-channel of kobu_cb.
 */
uint32_t kobu_write_wait(kobu_channel *ch, const void *data, uint32_t len);

/*
 * Asks the host for up to size bytes of down-channel ch into buf, with a
 * read request sent through the active transport whatever the flow. With the
 * mailbox the host writes whole words into buf, so buf must have room for
 * size rounded up to a multiple of 4. Returns 0 when the request went (req
 * is then outstanding until kobu_read_done gives its result), or -1, leaving
 * req unchanged, when: req is already outstanding, ch is not an enabled
 * down-channel of kobu_cb, buf is NULL, size is 0 or (with the ring) more
 * than KOBU_DOWN_RING_SIZE - 20, or the up ring or mailbox slot has no room
 * now (try again later).
 */
int kobu_read_start(kobu_request *req, kobu_channel *ch, void *buf, uint32_t size);

/*
 * Takes whatever the host delivered (kobu_poll), then returns -1 while req
 * is still outstanding, or the bytes received into its buffer (fewer than
 * asked for a partial transfer; the same value again on later calls until
 * the next kobu_read_start). Returns -2 when req was never started or was
 * outstanding when kobu_init ran again (it will never complete).
 */
int32_t kobu_read_done(kobu_request *req);

/*
 * Takes the host's deliveries: every record in the down ring and a mailbox
 * transfer, each completing the outstanding request whose notify value it
 * names (data beyond the request's size is not copied). Records for no
 * outstanding request, and a broken down ring (bad offsets or lengths), are
 * skipped.
 */
void kobu_poll(void);

/* Returns the number of data messages given up so far (wraps at 2^32). */
uint32_t kobu_dropped(void);

#ifdef KOBU_TARGET_HOST
/* Defined by the embedding program: the target address of host object p. */
uint32_t kobu_host_to_target(const volatile void *p);
/* May be defined by the embedding program (a weak one that does nothing is
 * built in): called at every turn of a wait in kobu_write_wait. */
void kobu_host_wait(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
