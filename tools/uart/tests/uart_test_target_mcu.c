// SPDX-License-Identifier: MIT
/* The portable decoder tests on a microcontroller: the console is the
 * board's UART, the end stops the emulator (see mcu/board.h). */
#include "../mcu/board.h"
#include "uart_test_target.h"

void test_target_init(void) { board_init(); }
void test_output_char(char c) { board_write(&c, 1); }
void test_target_exit(int status) { board_exit(status); }
