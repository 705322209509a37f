/* uart.h - transmit-only driver of the CMSDK APB UART0 of QEMU's mps2-an385. */
#ifndef KOBU_FW_UART_H
#define KOBU_FW_UART_H

#include <stdint.h>

/* Enables the transmitter. */
void uart_init(void);
/* Sends one character, waiting while the transmit buffer is full. */
void uart_putc(char c);
/* Sends a NUL-terminated string. */
void uart_puts(const char *s);
/* Sends v in decimal. */
void uart_put_u32(uint32_t v);

/* Writes the decimal digits of v at p (at most 10); returns the end. */
char *uart_format_u32(char *p, uint32_t v);

#endif
