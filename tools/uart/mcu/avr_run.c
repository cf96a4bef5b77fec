// SPDX-License-Identifier: MIT
/* avr_run: runs AVR firmware in simavr with the board's line on USART0:
 * feeds a capture's bytes to the USART as fast as the firmware takes them
 * (the USART's input FIFO says when to pause), or at a set rate, writes
 * every byte the firmware sends to standard output, and ends when the
 * firmware sleeps with interrupts off, or a set time after the last input
 * byte (for firmware that never ends, such as an Arduino sketch). Exit
 * status: 0 the firmware ended (or ran its time), 3 it crashed, 4 it did not
 * end within the simulated time limit, 2 bad arguments or firmware. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <simavr/avr_eeprom.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
#include <simavr/sim_irq.h>

/* Simulated seconds a run may take before it is called hung. */
#define DEFAULT_LIMIT_S 60.0

typedef struct {
    unsigned char *data;
    size_t len, pos;
    int paused;
    avr_irq_t *input;
    avr_cycle_count_t every;  /* 0: as fast as the FIFO takes them; else one byte per this many cycles */
    avr_cycle_count_t next;   /* the cycle of the next paced byte */
} feed_t;

static feed_t feed;

static void on_output(struct avr_irq_t *irq, uint32_t value, void *param) {
    (void)irq;
    (void)param;
    putchar((int)(value & 0xFFu));
}

/* The USART's FIFO has room: send until it says it is full. */
static void on_xon(struct avr_irq_t *irq, uint32_t value, void *param) {
    (void)irq;
    (void)value;
    (void)param;
    feed.paused = 0;
    if (feed.every) return; /* paced bytes are sent from the run loop */
    while (!feed.paused && feed.pos < feed.len) avr_raise_irq(feed.input, feed.data[feed.pos++]);
}

/* A paced feed: one byte when it is due and the FIFO has room. */
static void feed_paced(avr_t *avr) {
    if (!feed.every || feed.paused || feed.pos >= feed.len || avr->cycle < feed.next) return;
    feed.next = avr->cycle + feed.every;
    avr_raise_irq(feed.input, feed.data[feed.pos++]);
}

static void on_xoff(struct avr_irq_t *irq, uint32_t value, void *param) {
    (void)irq;
    (void)value;
    (void)param;
    feed.paused = 1;
}

/* simavr's messages go to standard error, never among the firmware's
 * output; below warnings only with AVR_RUN_VERBOSE set. */
static void to_stderr(avr_t *avr, const int level, const char *format, va_list ap) {
    (void)avr;
    if (level > LOG_WARNING && !getenv("AVR_RUN_VERBOSE")) return;
    vfprintf(stderr, format, ap);
}

/* Simulated time only: no real sleeping while the firmware waits. */
static void no_sleep(avr_t *avr, avr_cycle_count_t how_long) {
    (void)avr;
    (void)how_long;
}

static int read_file(const char *path, feed_t *f) {
    FILE *in = fopen(path, "rb");
    long n;
    if (!in) return -1;
    if (fseek(in, 0, SEEK_END) != 0 || (n = ftell(in)) < 0 || fseek(in, 0, SEEK_SET) != 0) {
        fclose(in);
        return -1;
    }
    f->data = malloc((size_t)n + 1u);
    if (!f->data || fread(f->data, 1, (size_t)n, in) != (size_t)n) {
        fclose(in);
        return -1;
    }
    f->len = (size_t)n;
    fclose(in);
    return 0;
}

static void usage(void) {
    fputs("Usage: avr_run [--mcu NAME] [--freq HZ] [--eeprom-word N] [--input FILE] [--rate BYTES_PER_S]\n"
          "               [--start-after SECONDS] [--stop-after SECONDS] [--limit SECONDS] FIRMWARE.elf\n"
          "Runs AVR firmware in simavr: FILE's bytes go to USART0's input (at --rate, or as\n"
          "fast as the firmware takes them), USART0's output to standard output;\n"
          "--eeprom-word puts N (16 bits, little-endian) at EEPROM address 0; with --rate,\n"
          "--start-after waits that long before the first byte (the firmware's start-up);\n"
          "--stop-after ends the run that long after the last input byte; --limit is the\n"
          "longest run (default 60). Times are simulated seconds.\n",
          stderr);
}

int main(int argc, char **argv) {
    const char *mcu = "atmega328p", *input = NULL, *elf = NULL;
    unsigned long freq = 16000000ul;
    long eeprom_word = -1;
    double limit_s = DEFAULT_LIMIT_S, rate = 0, stop_after_s = -1, start_after_s = 0;
    elf_firmware_t fw;
    avr_t *avr;
    uint32_t flags = 0;
    avr_cycle_count_t limit;
    int i, state;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--mcu") == 0 && i + 1 < argc) mcu = argv[++i];
        else if (strcmp(argv[i], "--freq") == 0 && i + 1 < argc) freq = strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--eeprom-word") == 0 && i + 1 < argc) eeprom_word = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--input") == 0 && i + 1 < argc) input = argv[++i];
        else if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc) limit_s = strtod(argv[++i], NULL);
        else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc) rate = strtod(argv[++i], NULL);
        else if (strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc) stop_after_s = strtod(argv[++i], NULL);
        else if (strcmp(argv[i], "--start-after") == 0 && i + 1 < argc) start_after_s = strtod(argv[++i], NULL);
        else if (argv[i][0] != '-' && !elf) elf = argv[i];
        else {
            usage();
            return 2;
        }
    }
    if (!elf || freq == 0 || limit_s <= 0 || eeprom_word > 0xFFFF || rate < 0) {
        usage();
        return 2;
    }
    if (input && read_file(input, &feed) != 0) {
        fprintf(stderr, "avr_run: cannot read %s\n", input);
        return 2;
    }
    avr_global_logger_set(to_stderr);
    memset(&fw, 0, sizeof fw);
    if (elf_read_firmware(elf, &fw) != 0) {
        fprintf(stderr, "avr_run: cannot read firmware %s\n", elf);
        return 2;
    }
    avr = avr_make_mcu_by_name(mcu);
    if (!avr) {
        fprintf(stderr, "avr_run: unknown AVR %s\n", mcu);
        return 2;
    }
    avr_init(avr);
    fw.frequency = (uint32_t)freq;
    avr_load_firmware(avr, &fw);
    avr->frequency = (uint32_t)freq;
    avr->sleep = no_sleep;

    if (eeprom_word >= 0) {
        uint8_t word[2] = {(uint8_t)(eeprom_word & 0xFF), (uint8_t)(eeprom_word >> 8)};
        avr_eeprom_desc_t ee = {word, 0, 2};
        avr_ioctl(avr, AVR_IOCTL_EEPROM_SET, &ee);
    }
    /* No console echo and no real-time pauses while the firmware polls. */
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    feed.input = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), on_output, NULL);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON), on_xon, NULL);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF), on_xoff, NULL);

    if (rate > 0) {
        feed.every = (avr_cycle_count_t)((double)freq / rate) + 1u;
        feed.next = (avr_cycle_count_t)(start_after_s * (double)freq);
    }
    limit = (avr_cycle_count_t)(limit_s * (double)freq);
    {
        avr_cycle_count_t input_done = 0, stop_cycles = (avr_cycle_count_t)(stop_after_s * (double)freq);
        do {
            state = avr_run(avr);
            feed_paced(avr);
            if (feed.pos >= feed.len && input_done == 0) input_done = avr->cycle;
            if (stop_after_s >= 0 && input_done && avr->cycle - input_done >= stop_cycles) {
                fflush(stdout);
                fprintf(stderr, "avr_run: stopped %.3f simulated seconds after the last input byte\n", stop_after_s);
                return 0;
            }
        } while (state != cpu_Done && state != cpu_Crashed && avr->cycle < limit);
    }
    fflush(stdout);
    if (state == cpu_Crashed) {
        fprintf(stderr, "avr_run: the firmware crashed at cycle %llu\n", (unsigned long long)avr->cycle);
        return 3;
    }
    if (state != cpu_Done) {
        fprintf(stderr, "avr_run: the firmware did not end within %.0f simulated seconds (%lu of %lu input bytes taken)\n",
                limit_s, (unsigned long)feed.pos, (unsigned long)feed.len);
        return 4;
    }
    fprintf(stderr, "avr_run: ended after %.3f simulated seconds\n", (double)avr->cycle / (double)freq);
    return 0;
}
