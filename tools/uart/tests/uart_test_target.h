// SPDX-License-Identifier: MIT
/* What a target gives the portable decoder tests: a console and an end. */
#ifndef UART_TEST_TARGET_H
#define UART_TEST_TARGET_H

void test_target_init(void);
void test_output_char(char c);
/* Ends the run with status (0 all passed); on a PC main's return does it. */
void test_target_exit(int status);

#endif
