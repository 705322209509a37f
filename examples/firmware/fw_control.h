/* fw_control.h - the example firmware's control and statistics words, as host programs read and write them. */
#ifndef KOBU_FW_CONTROL_H
#define KOBU_FW_CONTROL_H

/*
 * The firmware (examples/firmware, for QEMU's mps2-an385) keeps one global
 * `fw_control` (ELF symbol of that name, in .data) of eight little-endian
 * 32-bit words. A host writes mode, payload and delay while it holds the
 * target halted, and reads the rest for statistics; a change takes effect at
 * the next turn of the main loop.
 *
 * Channels, by index in the control block: 0 "counter" (up, u32), 1 "sine"
 * (up, i16), 2 "log" (up, text), 3 "echo-in" (down, hex), 4 "echo" (up, hex),
 * 5 "bench-up" (up, hex), 6 "bench-down" (down, hex).
 *
 * Mode 0, demo (the default), every turn, all sent with the waiting write so
 * nothing is lost while the host keeps up:
 *   - one "counter" message of `payload` bytes (rounded down to a multiple of
 *     4, within 4..KOBU_MAX_PAYLOAD, 1024 in this build) of consecutive u32 values, continuing from the last
 *     message; the first value is 0;
 *   - one "sine" message of 32 i16 samples of a 256-entry table, amplitude
 *     32767, continuing cyclically (sample k is 32767 sin(2 pi k / 256),
 *     rounded);
 *   - every 16th turn (the first included) a "log" line "tick N\n", N = 0, 1,
 *     2, ...;
 *   - a 256-byte read request kept outstanding on "echo-in"; each completed
 *     transfer goes back unchanged on "echo", except the 6 bytes "!reset",
 *     which reset the processor (boot_count then counts one more);
 *   - then `delay` turns of an idle loop.
 * Mode 1, bench up: messages of `payload` bytes (within 4..KOBU_MAX_PAYLOAD) on
 *   "bench-up", as fast as the transport takes them, with the waiting
 *   write (so none is dropped; the loop waits while the transport is full
 *   or the flow is paused). A message's first 4 bytes are its sequence number, the value
 *   of `sent` when it goes (the host may write `sent` to restart the
 *   sequence); byte i (i = 4 .. payload-1, from the message's start) is
 *   i & 0xff. `sent` counts the messages.
 * Mode 2, bench down: a read request of `payload` bytes (within 1..2028) kept
 *   outstanding on "bench-down". In the k-th completed transfer, k being the
 *   value of `received_transfers` before it counts (the host may write it to
 *   restart), byte i must be (k + i) & 0xff for each byte received; a transfer
 *   with any other byte counts once in `errors`. `received_bytes` and
 *   `received_transfers` count what arrived (partial transfers included).
 * Any other mode: the loop only counts `loops`.
 * `loops` counts turns of the main loop in every mode.
 */

#include <stdint.h>

#define FW_MODE_DEMO 0u
#define FW_MODE_BENCH_UP 1u
#define FW_MODE_BENCH_DOWN 2u

#define FW_DEFAULT_PAYLOAD 16u
#define FW_DEFAULT_DELAY 500000u /* about 1.5 k demo turns per second under QEMU (TCG) */

#define FW_CHANNEL_COUNTER 0u
#define FW_CHANNEL_SINE 1u
#define FW_CHANNEL_LOG 2u
#define FW_CHANNEL_ECHO_IN 3u
#define FW_CHANNEL_ECHO 4u
#define FW_CHANNEL_BENCH_UP 5u
#define FW_CHANNEL_BENCH_DOWN 6u
#define FW_CHANNEL_COUNT 7u

#define FW_SINE_SAMPLES 32u  /* i16 samples per "sine" message */
#define FW_ECHO_SIZE 256u    /* bytes of the "echo-in" read request */
#define FW_LOG_EVERY 16u     /* demo turns per "log" line */

struct fw_control {
    uint32_t mode;               /* host: FW_MODE_* */
    uint32_t payload;            /* host: message or transfer size in bytes */
    uint32_t delay;              /* host: idle turns per demo loop */
    uint32_t sent;               /* mode 1: messages sent (the next sequence number) */
    uint32_t received_bytes;     /* mode 2: bytes received */
    uint32_t received_transfers; /* mode 2: transfers completed */
    uint32_t errors;             /* mode 2: transfers with a wrong byte */
    uint32_t loops;              /* main loop turns */
};

/* Byte offsets of the words, for hosts that poke target memory. */
#define FW_CONTROL_MODE 0u
#define FW_CONTROL_PAYLOAD 4u
#define FW_CONTROL_DELAY 8u
#define FW_CONTROL_SENT 12u
#define FW_CONTROL_RECEIVED_BYTES 16u
#define FW_CONTROL_RECEIVED_TRANSFERS 20u
#define FW_CONTROL_ERRORS 24u
#define FW_CONTROL_LOOPS 28u
#define FW_CONTROL_BYTES 32u

#endif
