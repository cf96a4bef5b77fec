// SPDX-License-Identifier: MIT
/* What the test firmware needs of a microcontroller board: the UART that
 * the camera's line comes in on and the decoded lines go out on, a clock
 * for the line's idle time, the class count setting, and an end (the
 * emulator stops). One file a board: board_avr.c, board_cm3.c. */
#ifndef MCU_BOARD_H
#define MCU_BOARD_H

#include <stddef.h>
#include <stdint.h>

void board_init(void);

/* A received byte into *b: 1, or 0 when none is waiting. */
int board_read_byte(uint8_t *b);

/* Sends text[0..len), waiting for room in the UART. */
void board_write(const char *text, size_t len);

/* Restarts the idle clock (a byte came in). */
void board_idle_restart(void);

/* True once the line has been quiet for BOARD_IDLE_MS since the restart. */
int board_idle_elapsed(void);

/* The class count for classifier frames, 0 for detection frames (the
 * board's stored setting: EEPROM on the AVR, the command line under
 * semihosting on the Cortex-M). */
size_t board_classes(void);

/* Waits until everything written has left the UART, then stops the board
 * with status (0 good). Does not return. */
void board_exit(int status);

/* A frame cut short is given up, and the test firmware ends, after the line
 * has been quiet this long: uart_decode's idle time. Under qemu the clock is
 * the host's, so it must outlast a busy host's pauses in feeding the UART. */
#define BOARD_IDLE_MS 500u

#endif
