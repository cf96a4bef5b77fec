// SPDX-License-Identifier: MIT
/*
 * One JSON line for each decoder event, as the command-line tool and the
 * simulated board print them:
 *   {"type":"detections","count":1,"detections":[{"class":1,"score":200,"left":10,"top":20,"right":110,"bottom":220}]}
 *   {"type":"scores","count":3,"scores":[12,240,3]}
 *   {"type":"bad","reason":"check","count":1,"check":66,"expected":65}
 *   {"type":"bad","reason":"count","count":9}
 *   {"type":"bad","reason":"truncated"}
 *   {"type":"bad","reason":"size","count":232,"size":1002}
 * No heap and no stdio: the caller gives the text buffer, or a sink that
 * takes the line in pieces (a microcontroller writes them to its UART and
 * needs no line buffer).
 */
#ifndef UART_FRAME_JSON_H
#define UART_FRAME_JSON_H

#include <stddef.h>

#include "uart_frame_decoder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer this large holds any line for a decoder of that many classes. */
#define UART_FRAME_JSON_SIZE(classes) (160u + 80u * UART_MAX_DETECTIONS + 4u * (size_t)(classes))

/* Takes the next piece of a line (text[0..len), not terminated). Returns 0,
 * or non-zero to stop the line. */
typedef int (*uart_json_sink_t)(void *ctx, const char *text, size_t len);

/* Writes the line for ev (without a line end) into out. Returns its length,
 * or -1 when ev is UART_EVENT_NONE or the line does not fit (or its length
 * does not fit an int); out then holds "". */
int uart_frame_json(const uart_decoder_t *d, uart_event_t ev, char *out, size_t cap);

/* Hands the line for ev (without a line end) to sink, in pieces. Returns 0,
 * or -1 when ev is UART_EVENT_NONE or the sink stopped it. */
int uart_frame_json_write(const uart_decoder_t *d, uart_event_t ev, uart_json_sink_t sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
