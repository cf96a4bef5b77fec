// SPDX-License-Identifier: MIT
/* Start-up for the Cortex-M3 test firmware: the vector table (stack top and
 * reset), .data copied from flash, .bss cleared, then main. */
#include <stdint.h>
#include <string.h>

extern uint32_t __stack_top, __data_load, __data_start, __data_end, __bss_start, __bss_end;
int main(void);

static void fault_handler(void) {
    for (;;) {
    }
}

void reset_handler(void);
void reset_handler(void) {
    memcpy(&__data_start, &__data_load, (size_t)((char *)&__data_end - (char *)&__data_start));
    memset(&__bss_start, 0, (size_t)((char *)&__bss_end - (char *)&__bss_start));
    main();
    for (;;) {
    }
}

/* The table's first word is the initial stack pointer, then the handlers
 * from reset on (NMI, hard fault, memory, bus and usage faults). */
struct vector_table {
    uint32_t *stack_top;
    void (*handlers[6])(void);
};

__attribute__((section(".vectors"), used)) static const struct vector_table vectors = {
    &__stack_top,
    {reset_handler, fault_handler, fault_handler, fault_handler, fault_handler, fault_handler},
};
