/* startup.c - vector table and reset handler of the example firmware (Cortex-M3, QEMU mps2-an385). */
#include <stdint.h>

/* From link.ld: the stack's top and the .data and .bss bounds. */
extern uint32_t __stack_top[];
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __bss_start[], __bss_end[];

int main(void);
void reset_handler(void);

/* Any fault or unexpected exception stops here, where a debugger sees it. */
static void halt_handler(void) {
    for (;;) {
    }
}

typedef void (*vector)(void);

/* The core's 16 entries: no device interrupt is used. */
__attribute__((section(".vectors"), used)) static const vector vectors[16] = {
    (vector)(uintptr_t)__stack_top,
    reset_handler,
    halt_handler, /* NMI */
    halt_handler, /* HardFault */
    halt_handler, /* MemManage */
    halt_handler, /* BusFault */
    halt_handler, /* UsageFault */
    0, 0, 0, 0,
    halt_handler, /* SVCall */
    halt_handler, /* DebugMonitor */
    0,
    halt_handler, /* PendSV */
    halt_handler, /* SysTick */
};

/* Copies .data from its load address, clears .bss and runs main. .noinit is
 * left as it is, so the control block survives a reset. */
void reset_handler(void) {
    uint32_t *src = __data_load, *dst = __data_start;
    while (dst < __data_end) *dst++ = *src++;
    for (dst = __bss_start; dst < __bss_end; ++dst) *dst = 0;
    main();
    halt_handler();
}
