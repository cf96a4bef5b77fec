// SPDX-License-Identifier: MIT
/* The test firmware's board: a Cortex-M3 on the MPS2 AN385 (as qemu's
 * mps2-an385 has it). UART0 is the CMSDK APB UART at 0x40004000, polled;
 * SysTick counts milliseconds of idle time from the 25 MHz core clock; the
 * class count is the first argument of the semihosting command line
 * ("fw.elf 1000"), and the end is a semihosting exit with the status. */
#include <stdint.h>

#include "board.h"

#define UART0_BASE 0x40004000u
#define UART_DATA (*(volatile uint32_t *)(UART0_BASE + 0x00u))
#define UART_STATE (*(volatile uint32_t *)(UART0_BASE + 0x04u))
#define UART_CTRL (*(volatile uint32_t *)(UART0_BASE + 0x08u))
#define UART_BAUDDIV (*(volatile uint32_t *)(UART0_BASE + 0x10u))
#define STATE_TX_FULL 0x1u
#define STATE_RX_FULL 0x2u
#define CTRL_TX_EN 0x1u
#define CTRL_RX_EN 0x2u

#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define SYST_ENABLE 0x1u
#define SYST_CLK_CORE 0x4u
#define SYST_COUNTFLAG 0x10000u

#define CORE_HZ 25000000u
#define BAUD 115200u

/* Semihosting operations (ARM's numbering). */
#define SYS_GET_CMDLINE 0x15u
#define SYS_EXIT 0x18u
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u
#define ADP_STOPPED_RUN_TIME_ERROR 0x20023u

static uint32_t idle_ms;

static uint32_t semihost(uint32_t op, void *arg) {
    register uint32_t r0 __asm__("r0") = op;
    register void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void board_init(void) {
    UART_BAUDDIV = CORE_HZ / BAUD;
    UART_CTRL = CTRL_TX_EN | CTRL_RX_EN;
    SYST_RVR = CORE_HZ / 1000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = SYST_ENABLE | SYST_CLK_CORE;
}

int board_read_byte(uint8_t *b) {
    if (!(UART_STATE & STATE_RX_FULL)) return 0;
    *b = (uint8_t)UART_DATA;
    return 1;
}

void board_write(const char *text, size_t len) {
    while (len--) {
        while (UART_STATE & STATE_TX_FULL) {
        }
        UART_DATA = (uint8_t)*text++;
    }
}

void board_idle_restart(void) {
    idle_ms = 0;
    (void)SYST_CSR; /* reading clears COUNTFLAG */
}

int board_idle_elapsed(void) {
    if (SYST_CSR & SYST_COUNTFLAG) idle_ms++;
    return idle_ms >= BOARD_IDLE_MS;
}

/* The first decimal number after the program name, or 0. */
size_t board_classes(void) {
    static char line[80];
    struct {
        char *buf;
        uint32_t len;
    } block = {line, sizeof line - 1u};
    size_t v = 0;
    const char *p = line;
    if (semihost(SYS_GET_CMDLINE, &block) != 0) return 0;
    line[block.len < sizeof line ? block.len : sizeof line - 1u] = '\0';
    while (*p && *p != ' ') p++;
    while (*p == ' ') p++;
    while (*p >= '0' && *p <= '9') v = v * 10u + (size_t)(*p++ - '0');
    return v;
}

void board_exit(int status) {
    while (UART_STATE & STATE_TX_FULL) {
    }
    semihost(SYS_EXIT, (void *)(uintptr_t)(status == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR));
    for (;;) {
    }
}
