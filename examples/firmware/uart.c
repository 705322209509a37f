/* uart.c - transmit-only driver of the CMSDK APB UART0 of QEMU's mps2-an385. */
#include "uart.h"

#define UART0_BASE 0x40004000u
#define UART_DATA (*(volatile uint32_t *)(UART0_BASE + 0x00))
#define UART_STATE (*(volatile uint32_t *)(UART0_BASE + 0x04))
#define UART_CTRL (*(volatile uint32_t *)(UART0_BASE + 0x08))
#define UART_BAUDDIV (*(volatile uint32_t *)(UART0_BASE + 0x10))
#define UART_STATE_TX_FULL 1u
#define UART_CTRL_TX_ENABLE 1u

void uart_init(void) {
    UART_BAUDDIV = 16; /* the smallest divisor the UART accepts; QEMU ignores the rate */
    UART_CTRL = UART_CTRL_TX_ENABLE;
}

void uart_putc(char c) {
    while (UART_STATE & UART_STATE_TX_FULL) {
    }
    UART_DATA = (uint8_t)c;
}

void uart_puts(const char *s) {
    while (*s) uart_putc(*s++);
}

char *uart_format_u32(char *p, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

void uart_put_u32(uint32_t v) {
    char text[10];
    char *end = uart_format_u32(text, v), *p = text;
    while (p < end) uart_putc(*p++);
}
