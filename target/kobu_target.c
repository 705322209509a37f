/* kobu_target.c - the firmware side of KOBU's data channels (control block, ring and mailbox transports). */
#include "kobu_target.h"

#if KOBU_TRANSPORTS < 1 || KOBU_TRANSPORTS > 3
#error "KOBU_TRANSPORTS must be 1 (ring), 2 (mailbox) or 3 (both)"
#endif

/* Compile-time checks of the sizes (a negative array size fails the build). */
#define KOBU_CHECK(name, cond) typedef char kobu_check_##name[(cond) ? 1 : -1]
KOBU_CHECK(control_is_96_bytes, sizeof(kobu_control) == 96);
KOBU_CHECK(descriptor_is_16_bytes, sizeof(kobu_channel) == 16);
KOBU_CHECK(ring_header_is_16_bytes, sizeof(kobu_ring) == 16);
KOBU_CHECK(max_message_holds_a_request, KOBU_MAX_MESSAGE >= 24 && KOBU_MAX_MESSAGE % 4 == 0);
KOBU_CHECK(channel_count, KOBU_MAX_CHANNELS >= 1 && KOBU_MAX_CHANNELS <= 256);
KOBU_CHECK(up_ring_size, KOBU_UP_RING_SIZE % 4 == 0 && KOBU_UP_RING_SIZE >= 64 &&
                             KOBU_UP_RING_SIZE - 4 >= KOBU_MAX_MESSAGE);
KOBU_CHECK(down_ring_size, KOBU_DOWN_RING_SIZE % 4 == 0 && KOBU_DOWN_RING_SIZE >= 64);

KOBU_STORAGE_ATTR kobu_block kobu_cb;

#ifdef KOBU_TARGET_HOST
#define KOBU_ADDR(p) kobu_host_to_target(p)
__attribute__((weak)) void kobu_host_wait(void) {}
#define KOBU_WAIT_TURN() kobu_host_wait()
#else
#define KOBU_ADDR(p) ((uint32_t)(uintptr_t)(p))
#define KOBU_WAIT_TURN() ((void)0)
#endif

/* Makes every write before it visible to the host before any write after it. */
#ifndef KOBU_BARRIER
#ifdef __GNUC__
#define KOBU_BARRIER() __asm__ volatile("" ::: "memory")
#else
#define KOBU_BARRIER() ((void)0)
#endif
#endif

#define REQUEST_WAITING 0x4B520057u /* state of a request sent and not yet delivered */
#define REQUEST_DONE 0x4B520044u    /* state of a delivered request; received is valid */
#define PARTIAL_BIT 0x80000000u     /* down ring record: fewer bytes than asked */

static const char magic_text[16] = {'K', 'O', 'B', 'U', '-', 'C', 'O', 'N', 'T', 'R', 'O', 'L', '-', 'B', 'L', 'K'};

/* Copies n bytes; the library's own loop, since there is no libc. Whole
 * words while both ends are word-aligned: the ring offsets always are, and
 * a byte loop would cost the target four times the instructions. */
static void copy_bytes(void *dst, const void *src, uint32_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    if ((((uintptr_t)d | (uintptr_t)s) & 3u) == 0) {
        uint32_t *dw = (uint32_t *)(void *)d;
        const uint32_t *sw = (const uint32_t *)(const void *)s;
        for (; n >= 16; n -= 16, dw += 4, sw += 4) {
            uint32_t a = sw[0], b = sw[1], c = sw[2], e = sw[3];
            dw[0] = a;
            dw[1] = b;
            dw[2] = c;
            dw[3] = e;
        }
        for (; n >= 4; n -= 4) *dw++ = *sw++;
        d = (uint8_t *)dw;
        s = (const uint8_t *)sw;
    }
    while (n--) *d++ = *s++;
}

/* Fills n bytes with zero. */
static void zero_bytes(void *dst, uint32_t n) {
    volatile uint8_t *d = (volatile uint8_t *)dst;
    while (n--) *d++ = 0;
}

static uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

/* Returns the index of ch in kobu_cb's descriptors, or -1 when ch is not one
 * of the initialised channels. */
static int channel_index(const kobu_channel *ch) {
    uint32_t i;
    for (i = 0; i < kobu_cb.control.channel_count && i < KOBU_MAX_CHANNELS; ++i)
        if (ch == &kobu_cb.channels[i]) return (int)i;
    return -1;
}

static int channel_is_down(const kobu_channel *ch) { return (ch->info & 1u) != 0; }
static int channel_enabled(const kobu_channel *ch) { return ch->enable == KOBU_CHANNEL_ENABLED; }

/* Sets the host-facing words of the block from the definitions (step 2 of the
 * initialisation; the block is already zero). */
static void fill_block(const kobu_channel_def *defs, unsigned count, uint32_t boot_count) {
    kobu_control *c = &kobu_cb.control;
    unsigned i;
    c->version = KOBU_VERSION;
    c->size = (uint32_t)sizeof(kobu_control);
    c->boot_count = boot_count;
    c->host_token = 0;
    c->flow = 1;
    c->dropped = 0;
    c->offered = KOBU_TRANSPORTS;
    c->active = (KOBU_TRANSPORTS & 1) ? KOBU_TRANSPORT_RING : KOBU_TRANSPORT_MAILBOX;
    c->channel_count = count;
    c->channels = KOBU_ADDR(&kobu_cb.channels[0]);
    for (i = 0; i < count; ++i) {
        kobu_channel *ch = &kobu_cb.channels[i];
        ch->enable = KOBU_CHANNEL_ENABLED;
        ch->count = KOBU_COUNT_WHOLE;
        ch->name = 0;
        if (defs[i].name != NULL) {
            const char *s = defs[i].name;
            unsigned n = 0;
            while (s[n] != '\0') {
                kobu_cb.names[i][n] = s[n];
                ++n;
            }
            ch->name = KOBU_ADDR(kobu_cb.names[i]);
        }
        ch->info = (uint32_t)defs[i].direction | (uint32_t)defs[i].format << 8;
    }
#if KOBU_TRANSPORTS & 1
    kobu_cb.up.buffer = KOBU_ADDR(kobu_cb.up_bytes);
    kobu_cb.up.size = KOBU_UP_RING_SIZE;
    kobu_cb.down.buffer = KOBU_ADDR(kobu_cb.down_bytes);
    kobu_cb.down.size = KOBU_DOWN_RING_SIZE;
    c->up_ring = KOBU_ADDR(&kobu_cb.up);
    c->down_ring = KOBU_ADDR(&kobu_cb.down);
#endif
#if KOBU_TRANSPORTS & 2
    c->mb_slot = KOBU_ADDR(kobu_cb.slot);
    c->mb_slot_size = KOBU_MAX_MESSAGE;
#endif
    c->max_message = KOBU_MAX_MESSAGE;
    kobu_cb.pending = NULL;
}

int kobu_init(const kobu_channel_def *defs, unsigned count) {
    uint32_t boot_count = 1;
    unsigned i, k;
    if (count > KOBU_MAX_CHANNELS || (defs == NULL && count != 0)) return -1;
    for (i = 0; i < count; ++i) {
        if (defs[i].direction > KOBU_DOWN || defs[i].format > KOBU_FMT_F32) return -1;
        if (defs[i].name != NULL) {
            for (k = 0; k < KOBU_NAME_BYTES && defs[i].name[k] != '\0'; ++k) {
            }
            if (k == KOBU_NAME_BYTES) return -1;
        }
    }
    /* 1. A block that survived in RAM passes its count on. */
    for (k = 0; k < 16 && kobu_cb.control.magic[k] == magic_text[k]; ++k) {
    }
    if (k == 16 && kobu_cb.control.version == KOBU_VERSION) {
        boot_count = kobu_cb.control.boot_count + 1;
        if (boot_count == 0) boot_count = 1;
    }
    /* 2. The magic goes first, so that a host never sees a block half made. */
    zero_bytes(kobu_cb.control.magic, 16);
    KOBU_BARRIER();
    zero_bytes((char *)&kobu_cb + 16, (uint32_t)(sizeof kobu_cb - 16));
    fill_block(defs, count, boot_count);
    KOBU_BARRIER();
    /* 3. The magic last. */
    copy_bytes(kobu_cb.control.magic, magic_text, 16);
    KOBU_BARRIER();
    return 0;
}

kobu_channel *kobu_channel_at(unsigned index) {
    if (index >= kobu_cb.control.channel_count || index >= KOBU_MAX_CHANNELS) return NULL;
    return &kobu_cb.channels[index];
}

uint32_t kobu_dropped(void) { return kobu_cb.control.dropped; }

/* ---- the up path: one message through the active transport ---------------- */

#if KOBU_TRANSPORTS & 1
/* Copies n bytes into the up ring from offset at on, wrapping at its end;
 * returns the offset after them. */
static uint32_t up_put(uint32_t at, const void *src, uint32_t n) {
    const uint8_t *s = (const uint8_t *)src;
    uint32_t first = KOBU_UP_RING_SIZE - at < n ? KOBU_UP_RING_SIZE - at : n;
    copy_bytes(&kobu_cb.up_bytes[at], s, first);
    copy_bytes(&kobu_cb.up_bytes[0], s + first, n - first);
    at += n;
    return at >= KOBU_UP_RING_SIZE ? at - KOBU_UP_RING_SIZE : at;
}

/* Writes one record (header, then the body, padded to 4 bytes) into the up
 * ring. Returns 1 when it went, 0 when there is no room (nothing written). */
static int ring_send(uint32_t chan, const void *body, uint32_t len) {
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    uint32_t words[2];
    uint32_t count = 8 + len, padded = pad4(count);
    uint32_t write = kobu_cb.up.write, read = kobu_cb.up.read, used, at;
    /* A read offset the host broke leaves the ring full rather than overwritten. */
    if (read >= KOBU_UP_RING_SIZE || read % 4 != 0 || write >= KOBU_UP_RING_SIZE) return 0;
    used = (write + KOBU_UP_RING_SIZE - read) % KOBU_UP_RING_SIZE;
    if (KOBU_UP_RING_SIZE - 4 - used < padded) return 0;
    words[0] = count;
    words[1] = chan;
    at = up_put(write, words, 8);
    at = up_put(at, body, len);
    at = up_put(at, zeros, padded - count);
    KOBU_BARRIER();
    kobu_cb.up.write = at;
    KOBU_BARRIER();
    return 1;
}
#endif

#if KOBU_TRANSPORTS & 2
/* Copies one message (header, then the body, padded to 4 bytes; the padded
 * length is its count) into the mailbox slot and hands it over. Returns 1
 * when it went, 0 when the host has not taken the last one yet. */
static int mailbox_send(uint32_t chan, const void *body, uint32_t len) {
    uint8_t *slot = (uint8_t *)kobu_cb.slot;
    uint32_t count = pad4(8 + len);
    if (kobu_cb.control.mb_msgptr != 0) return 0;
    KOBU_BARRIER();
    kobu_cb.slot[0] = count;
    kobu_cb.slot[1] = chan;
    copy_bytes(slot + 8, body, len);
    zero_bytes(slot + 8 + len, count - (8 + len));
    KOBU_BARRIER();
    kobu_cb.control.mb_msgptr = KOBU_ADDR(kobu_cb.slot);
    KOBU_BARRIER();
    return 1;
}
#endif

/* Sends one message of at most KOBU_MAX_PAYLOAD body bytes through the active
 * transport. Returns 1 when it went, 0 when there is no room or the host
 * named no transport this build offers. */
static int send_message(uint32_t chan, const void *body, uint32_t len) {
    uint32_t active = kobu_cb.control.active;
#if KOBU_TRANSPORTS & 1
    if (active == KOBU_TRANSPORT_RING) return ring_send(chan, body, len);
#endif
#if KOBU_TRANSPORTS & 2
    if (active == KOBU_TRANSPORT_MAILBOX) return mailbox_send(chan, body, len);
#endif
    return 0;
}

/* The shared body of kobu_write and kobu_write_wait. */
static uint32_t write_data(kobu_channel *ch, const void *data, uint32_t len, int wait) {
    const uint8_t *p = (const uint8_t *)data;
    uint32_t taken = 0, chan;
    if (data == NULL || len == 0 || channel_index(ch) < 0 || channel_is_down(ch)) return 0;
    chan = KOBU_ADDR(ch);
    while (taken < len) {
        uint32_t n = len - taken > KOBU_MAX_PAYLOAD ? KOBU_MAX_PAYLOAD : len - taken;
        if (!channel_enabled(ch)) break;
        if (kobu_cb.control.flow != 0 && send_message(chan, p + taken, n)) {
            taken += n;
            continue;
        }
        if (!wait) {
            /* Every message of this call not sent is given up. */
            uint32_t left = len - taken;
            kobu_cb.control.dropped += (left + KOBU_MAX_PAYLOAD - 1) / KOBU_MAX_PAYLOAD;
            break;
        }
        KOBU_WAIT_TURN();
    }
    return taken;
}

uint32_t kobu_write(kobu_channel *ch, const void *data, uint32_t len) { return write_data(ch, data, len, 0); }

uint32_t kobu_write_wait(kobu_channel *ch, const void *data, uint32_t len) { return write_data(ch, data, len, 1); }

/* ---- read requests ----------------------------------------------------------- */

/* True when req is on the list of outstanding requests. */
static int request_pending(const kobu_request *req) {
    const kobu_request *r;
    for (r = kobu_cb.pending; r != NULL; r = r->next)
        if (r == req) return 1;
    return 0;
}

/* Returns the outstanding request whose notify value is notify, taking it off
 * the list, or NULL when none has it. */
static kobu_request *take_request(uint32_t notify) {
    kobu_request **link;
    for (link = &kobu_cb.pending; *link != NULL; link = &(*link)->next) {
        kobu_request *r = *link;
        if (KOBU_ADDR(r) == notify) {
            *link = r->next;
            r->next = NULL;
            return r;
        }
    }
    return NULL;
}

int kobu_read_start(kobu_request *req, kobu_channel *ch, void *buf, uint32_t size) {
    uint32_t body[4];
    uint32_t active = kobu_cb.control.active;
    if (req == NULL || buf == NULL || size == 0 || request_pending(req)) return -1;
    if (channel_index(ch) < 0 || !channel_is_down(ch) || !channel_enabled(ch)) return -1;
    if (active == KOBU_TRANSPORT_RING && size > KOBU_DOWN_RING_SIZE - 20) return -1;
    body[0] = KOBU_ADDR(ch);
    body[1] = KOBU_ADDR(buf);
    body[2] = size;
    body[3] = KOBU_ADDR(req);
    if (!send_message(KOBU_REQUEST_CHANNEL, body, sizeof body)) return -1;
    /* Deliveries are taken only by kobu_poll in this same context, so linking
     * the record after the request went cannot miss one. */
    req->channel = ch;
    req->buffer = buf;
    req->size = size;
    req->received = 0;
    req->state = REQUEST_WAITING;
    req->next = kobu_cb.pending;
    kobu_cb.pending = req;
    return 0;
}

/* Marks req delivered with n bytes. */
static void complete(kobu_request *req, uint32_t n) {
    req->received = n;
    req->state = REQUEST_DONE;
}

#if KOBU_TRANSPORTS & 1
/* Copies n bytes out of the down ring from offset at on, wrapping at its end;
 * returns the offset after them. */
static uint32_t down_get(uint32_t at, void *dst, uint32_t n) {
    uint8_t *d = (uint8_t *)dst;
    uint32_t first = KOBU_DOWN_RING_SIZE - at < n ? KOBU_DOWN_RING_SIZE - at : n;
    copy_bytes(d, (const void *)&kobu_cb.down_bytes[at], first);
    copy_bytes(d + first, (const void *)&kobu_cb.down_bytes[0], n - first);
    at += n;
    return at >= KOBU_DOWN_RING_SIZE ? at - KOBU_DOWN_RING_SIZE : at;
}

/* Takes every record the host completed in the down ring, writing read past
 * each one after its data is copied out. A record that does not fit what the
 * host wrote (a broken ring) makes it skip to the host's write offset. */
static void drain_down_ring(void) {
    uint32_t write = kobu_cb.down.write, read = kobu_cb.down.read;
    if (write >= KOBU_DOWN_RING_SIZE || write % 4 != 0 || read >= KOBU_DOWN_RING_SIZE || read % 4 != 0) return;
    KOBU_BARRIER();
    while (read != write) {
        uint32_t avail = (write + KOBU_DOWN_RING_SIZE - read) % KOBU_DOWN_RING_SIZE;
        uint32_t head[4] = {0, 0, 0, 0}, bytes, data_at;
        kobu_request *req;
        data_at = avail < 16 ? read : down_get(read, head, 16);
        bytes = head[3] & ~PARTIAL_BIT;
        if (avail < 16 || head[0] < 16 || pad4(head[0]) > avail || bytes != head[0] - 16) {
            read = write;
        } else {
            req = take_request(head[2]);
            if (req != NULL) {
                uint32_t n = bytes < req->size ? bytes : req->size;
                down_get(data_at, req->buffer, n);
                complete(req, n);
            }
            read = (read + pad4(head[0])) % KOBU_DOWN_RING_SIZE;
        }
        KOBU_BARRIER();
        kobu_cb.down.read = read;
        KOBU_BARRIER();
    }
}
#endif

#if KOBU_TRANSPORTS & 2
/* Takes a mailbox transfer the host completed (mb_flag non-zero). */
static void take_mailbox(void) {
    uint32_t notify = kobu_cb.control.mb_flag;
    kobu_request *req;
    int i;
    if (notify == 0) return;
    KOBU_BARRIER();
    req = take_request(notify);
    if (req != NULL) {
        uint32_t count = req->channel->count;
        complete(req, count == KOBU_COUNT_WHOLE || count > req->size ? req->size : count);
    }
    /* The count word goes back to "whole" on the channel the host named. */
    for (i = 0; i < (int)kobu_cb.control.channel_count && i < KOBU_MAX_CHANNELS; ++i)
        if (KOBU_ADDR(&kobu_cb.channels[i]) == kobu_cb.control.mb_chanword ||
            (req != NULL && req->channel == &kobu_cb.channels[i]))
            kobu_cb.channels[i].count = KOBU_COUNT_WHOLE;
    KOBU_BARRIER();
    kobu_cb.control.mb_flag = 0;
    KOBU_BARRIER();
}
#endif

void kobu_poll(void) {
#if KOBU_TRANSPORTS & 1
    drain_down_ring();
#endif
#if KOBU_TRANSPORTS & 2
    take_mailbox();
#endif
}

int32_t kobu_read_done(kobu_request *req) {
    if (req == NULL) return -2;
    kobu_poll();
    if (request_pending(req)) return -1;
    if (req->state == REQUEST_DONE) return (int32_t)req->received;
    return -2;
}
