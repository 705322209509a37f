/* main.c - the example firmware: a demo of every channel kind, an echo, and the two benchmark modes. */
#include "fw_control.h"
#include "kobu_target.h"
#include "uart.h"

/* What the host sets and reads (fw_control.h); in .data, so the loader sets it. */
volatile struct fw_control fw_control = {FW_MODE_DEMO, FW_DEFAULT_PAYLOAD, FW_DEFAULT_DELAY, 0, 0, 0, 0, 0};

static const kobu_channel_def channel_defs[FW_CHANNEL_COUNT] = {
    {"counter", KOBU_UP, KOBU_FMT_U32},  {"sine", KOBU_UP, KOBU_FMT_I16},  {"log", KOBU_UP, KOBU_FMT_TEXT},
    {"echo-in", KOBU_DOWN, KOBU_FMT_HEX}, {"echo", KOBU_UP, KOBU_FMT_HEX},  {"bench-up", KOBU_UP, KOBU_FMT_HEX},
    {"bench-down", KOBU_DOWN, KOBU_FMT_HEX},
};

/* One period of 32767 sin(2 pi k / 256), rounded. */
static const int16_t sine_table[256] = {
    0, 804, 1608, 2410, 3212, 4011, 4808, 5602, 6393, 7179, 7962, 8739,
    9512, 10278, 11039, 11793, 12539, 13279, 14010, 14732, 15446, 16151, 16846, 17530,
    18204, 18868, 19519, 20159, 20787, 21403, 22005, 22594, 23170, 23731, 24279, 24811,
    25329, 25832, 26319, 26790, 27245, 27683, 28105, 28510, 28898, 29268, 29621, 29956,
    30273, 30571, 30852, 31113, 31356, 31580, 31785, 31971, 32137, 32285, 32412, 32521,
    32609, 32678, 32728, 32757, 32767, 32757, 32728, 32678, 32609, 32521, 32412, 32285,
    32137, 31971, 31785, 31580, 31356, 31113, 30852, 30571, 30273, 29956, 29621, 29268,
    28898, 28510, 28105, 27683, 27245, 26790, 26319, 25832, 25329, 24811, 24279, 23731,
    23170, 22594, 22005, 21403, 20787, 20159, 19519, 18868, 18204, 17530, 16846, 16151,
    15446, 14732, 14010, 13279, 12539, 11793, 11039, 10278, 9512, 8739, 7962, 7179,
    6393, 5602, 4808, 4011, 3212, 2410, 1608, 804, 0, -804, -1608, -2410,
    -3212, -4011, -4808, -5602, -6393, -7179, -7962, -8739, -9512, -10278, -11039, -11793,
    -12539, -13279, -14010, -14732, -15446, -16151, -16846, -17530, -18204, -18868, -19519, -20159,
    -20787, -21403, -22005, -22594, -23170, -23731, -24279, -24811, -25329, -25832, -26319, -26790,
    -27245, -27683, -28105, -28510, -28898, -29268, -29621, -29956, -30273, -30571, -30852, -31113,
    -31356, -31580, -31785, -31971, -32137, -32285, -32412, -32521, -32609, -32678, -32728, -32757,
    -32767, -32757, -32728, -32678, -32609, -32521, -32412, -32285, -32137, -31971, -31785, -31580,
    -31356, -31113, -30852, -30571, -30273, -29956, -29621, -29268, -28898, -28510, -28105, -27683,
    -27245, -26790, -26319, -25832, -25329, -24811, -24279, -23731, -23170, -22594, -22005, -21403,
    -20787, -20159, -19519, -18868, -18204, -17530, -16846, -16151, -15446, -14732, -14010, -13279,
    -12539, -11793, -11039, -10278, -9512, -8739, -7962, -7179, -6393, -5602, -4808, -4011,
    -3212, -2410, -1608, -804,
};

#define BENCH_DOWN_MAX (KOBU_DOWN_RING_SIZE - 20)

static uint32_t counter_message[KOBU_MAX_PAYLOAD / 4];
static int16_t sine_message[FW_SINE_SAMPLES];
static char log_line[16];
static uint32_t bench_message[KOBU_MAX_PAYLOAD / 4];
static uint32_t counter_next;                  /* demo: the next "counter" value */
static uint32_t sine_next;                     /* demo: the next sample's table index */
static uint32_t demo_turns, ticks;
static kobu_request echo_request;
static uint32_t echo_buffer[FW_ECHO_SIZE / 4];
static int echo_armed;
static kobu_request bench_request;
static uint32_t bench_buffer[(BENCH_DOWN_MAX + 3) / 4]; /* whole words: the mailbox writes them */
static int bench_armed;
static uint32_t bench_bytes; /* the size bench_message's body was built for */

static uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

/* Requests a system reset (SYSRESETREQ) and waits for it. */
static void system_reset(void) {
    __asm__ volatile("dsb sy" ::: "memory");
    *(volatile uint32_t *)0xE000ED0Cu = 0x05FA0004u; /* SCB AIRCR: key and SYSRESETREQ */
    __asm__ volatile("dsb sy" ::: "memory");
    for (;;) {
    }
}

/* Serves the echo: keeps a request outstanding on "echo-in", sends each
 * transfer back on "echo", and resets on "!reset". */
static void serve_echo(void) {
    static const char reset_word[6] = {'!', 'r', 'e', 's', 'e', 't'};
    if (echo_armed) {
        int32_t n = kobu_read_done(&echo_request);
        const uint8_t *data = (const uint8_t *)echo_buffer;
        if (n == -1) return;
        echo_armed = 0;
        if (n == 6) {
            int i = 0;
            while (i < 6 && data[i] == (uint8_t)reset_word[i]) ++i;
            if (i == 6) system_reset();
        }
        if (n > 0) kobu_write_wait(kobu_channel_at(FW_CHANNEL_ECHO), data, (uint32_t)n);
    }
    echo_armed = kobu_read_start(&echo_request, kobu_channel_at(FW_CHANNEL_ECHO_IN), echo_buffer, FW_ECHO_SIZE) == 0;
}

/* Mode 0: one turn of the demo. The echo comes first: over the mailbox
 * the slot is free only at the start of a turn (the host took the last
 * message during the idle loop), so a read request sent after the streams
 * would never find it free. */
static void demo_turn(void) {
    uint32_t bytes = clamp(fw_control.payload & ~3u, 4, KOBU_MAX_PAYLOAD), i, taken;
    serve_echo();
    for (i = 0; i < bytes / 4; ++i) counter_message[i] = counter_next + i;
    taken = kobu_write_wait(kobu_channel_at(FW_CHANNEL_COUNTER), counter_message, bytes);
    counter_next += taken / 4;

    for (i = 0; i < FW_SINE_SAMPLES; ++i) sine_message[i] = sine_table[(sine_next + i) & 255u];
    taken = kobu_write_wait(kobu_channel_at(FW_CHANNEL_SINE), sine_message, sizeof sine_message);
    sine_next = (sine_next + taken / 2) & 255u;

    if (demo_turns % FW_LOG_EVERY == 0) {
        static const char tick[] = "tick ";
        char *end;
        for (i = 0; i < 5; ++i) log_line[i] = tick[i];
        end = uart_format_u32(log_line + 5, ticks);
        *end++ = '\n';
        if (kobu_write_wait(kobu_channel_at(FW_CHANNEL_LOG), log_line, (uint32_t)(end - log_line)) != 0) ++ticks;
    }
    ++demo_turns;

    for (i = fw_control.delay; i != 0; --i) __asm__ volatile("" ::: "memory");
}

/* Mode 1: one try at the next bench message. */
static void bench_up_turn(void) {
    uint32_t bytes = clamp(fw_control.payload, 4, KOBU_MAX_PAYLOAD), seq = fw_control.sent, i;
    uint8_t *b = (uint8_t *)bench_message;
    /* The body is built once per size; each message only takes its sequence
     * number, so that the stream costs the target little more than the copy
     * into the transport. */
    if (bench_bytes != bytes) {
        for (i = 4; i < bytes; ++i) b[i] = (uint8_t)i;
        bench_bytes = bytes;
    }
    bench_message[0] = seq;
    /* The waiting write: a message that finds no room is not given up (and
     * not counted as dropped) but sent as soon as the host makes room. */
    if (kobu_write_wait(kobu_channel_at(FW_CHANNEL_BENCH_UP), bench_message, bytes) == bytes) {
        fw_control.sent = seq + 1;
    }
}

/* Mode 2: checks a completed bench transfer and keeps a request outstanding. */
static void bench_down_turn(void) {
    if (bench_armed) {
        int32_t n = kobu_read_done(&bench_request);
        const uint8_t *data = (const uint8_t *)bench_buffer;
        uint32_t k = fw_control.received_transfers, i;
        if (n == -1) return;
        bench_armed = 0;
        if (n >= 0) {
            for (i = 0; i < (uint32_t)n && data[i] == (uint8_t)(k + i); ++i) {
            }
            if (i != (uint32_t)n) fw_control.errors = fw_control.errors + 1;
            fw_control.received_bytes = fw_control.received_bytes + (uint32_t)n;
            fw_control.received_transfers = k + 1;
        }
    }
    bench_armed = kobu_read_start(&bench_request, kobu_channel_at(FW_CHANNEL_BENCH_DOWN), bench_buffer,
                                  clamp(fw_control.payload, 1, BENCH_DOWN_MAX)) == 0;
}

int main(void) {
    uart_init();
    if (kobu_init(channel_defs, FW_CHANNEL_COUNT) != 0) {
        uart_puts("kobu example firmware: bad channel table\n");
        for (;;) {
        }
    }
    uart_puts("kobu example firmware: boot ");
    uart_put_u32(kobu_cb.control.boot_count);
    uart_putc('\n');
    for (;;) {
        switch (fw_control.mode) {
        case FW_MODE_DEMO:
            demo_turn();
            break;
        case FW_MODE_BENCH_UP:
            bench_up_turn();
            break;
        case FW_MODE_BENCH_DOWN:
            bench_down_turn();
            break;
        default:
            break;
        }
        fw_control.loops = fw_control.loops + 1;
    }
}
