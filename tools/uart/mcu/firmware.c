// SPDX-License-Identifier: MIT
/* Test firmware: decodes the camera's result frames arriving on the UART
 * and prints each event as the JSON line uart_decode prints, on the same
 * UART. When the line has been quiet for BOARD_IDLE_MS the frame in
 * progress is given up (as at the end of uart_decode's input) and the
 * firmware ends, so an emulator run ends with the capture. */
#include <stddef.h>
#include <stdint.h>

#include "board.h"
#include "uart_frame_decoder.h"
#include "uart_frame_json.h"

/* The frame buffer: a classifier frame of up to FIRMWARE_MAX_CLASSES
 * scores, and every detection frame. Larger frames come out as
 * {"type":"bad","reason":"size",...}. */
#ifndef FIRMWARE_MAX_CLASSES
#define FIRMWARE_MAX_CLASSES 1000u
#endif
static uint8_t frame_buffer[UART_DECODER_BUFFER_SIZE(FIRMWARE_MAX_CLASSES)];
static uart_decoder_t decoder;

static int write_piece(void *ctx, const char *text, size_t len) {
    (void)ctx;
    board_write(text, len);
    return 0;
}

static void print_event(uart_event_t ev) {
    if (uart_frame_json_write(&decoder, ev, write_piece, NULL) == 0) board_write("\n", 1);
}

int main(void) {
    uint8_t b;
    uart_event_t ev;
    board_init();
    if (uart_decoder_init(&decoder, board_classes(), frame_buffer, sizeof frame_buffer) != 0) {
        static const char msg[] = "firmware: cannot set up the decoder\n";
        board_write(msg, sizeof msg - 1u);
        board_exit(1);
    }
    board_idle_restart();
    for (;;) {
        if (board_read_byte(&b)) {
            const uint8_t *p = &b;
            size_t n = 1;
            while ((ev = uart_decoder_next(&decoder, &p, &n)) != UART_EVENT_NONE) print_event(ev);
            board_idle_restart();
        } else if (board_idle_elapsed()) {
            while ((ev = uart_decoder_finish(&decoder)) != UART_EVENT_NONE) print_event(ev);
            board_exit(0);
        }
    }
}
