// SPDX-License-Identifier: MIT
/* The portable decoder tests on the PC: standard output, main's status. */
#include <stdio.h>

#include "uart_test_target.h"

void test_target_init(void) {}
void test_output_char(char c) { putchar(c); }
void test_target_exit(int status) {
    (void)status;
    fflush(stdout);
}
