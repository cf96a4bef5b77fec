// SPDX-License-Identifier: MIT
/* The test firmware's board: an ATmega328P at 16 MHz (an Arduino Uno).
 * USART0 at 115200 baud 8N1 (U2X, UBRR 16), polled; Timer1 counts the idle
 * time; the class count is the EEPROM word at address 0 (0 or erased 0xFFFF:
 * detection frames); the end is sleep with interrupts off, which stops
 * simavr. */
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#include "board.h"

#define UBRR_115200_U2X 16u
/* Timer1 with the clock divided by 1024: 15625 ticks a second. */
#define TICKS_PER_MS 15.625
#define IDLE_TICKS ((uint16_t)(BOARD_IDLE_MS * TICKS_PER_MS))

void board_init(void) {
    UBRR0 = UBRR_115200_U2X;
    UCSR0A = (uint8_t)(1u << U2X0);
    UCSR0C = (uint8_t)((1u << UCSZ01) | (1u << UCSZ00));
    UCSR0B = (uint8_t)((1u << RXEN0) | (1u << TXEN0));
    TCCR1A = 0;
    TCCR1B = (uint8_t)((1u << CS12) | (1u << CS10));
}

int board_read_byte(uint8_t *b) {
    if (!(UCSR0A & (1u << RXC0))) return 0;
    *b = UDR0;
    return 1;
}

static uint8_t sent_any;

void board_write(const char *text, size_t len) {
    while (len--) {
        while (!(UCSR0A & (1u << UDRE0))) {
        }
        /* TXC is cleared by writing a one; it sets again once this byte is out. */
        UCSR0A = (uint8_t)((UCSR0A & (1u << U2X0)) | (1u << TXC0));
        UDR0 = (uint8_t)*text++;
        sent_any = 1;
    }
}

void board_idle_restart(void) { TCNT1 = 0; }

int board_idle_elapsed(void) { return TCNT1 >= IDLE_TICKS; }

size_t board_classes(void) {
    uint16_t v = eeprom_read_word((const uint16_t *)0);
    return v == 0xFFFFu ? 0u : v;
}

void board_exit(int status) {
    (void)status; /* the output says it; simavr has no exit status */
    while (sent_any && !(UCSR0A & (1u << TXC0))) {
    }
    cli();
    sleep_enable();
    sleep_cpu();
    for (;;) {
    }
}
