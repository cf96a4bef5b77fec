/*
 * One JSON line for each decoder event, as the command-line tool and the
 * simulated board print them:
 *   {"type":"detections","count":1,"detections":[{"class":1,"score":200,"left":10,"top":20,"right":110,"bottom":220}]}
 *   {"type":"scores","count":3,"scores":[12,240,3]}
 *   {"type":"bad","reason":"check","count":1,"check":66,"expected":65}
 *   {"type":"bad","reason":"count","count":9}
 *   {"type":"bad","reason":"truncated"}
 * No heap; the caller gives the text buffer.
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

/* Writes the line for ev (without a line end) into out. Returns its length,
 * or -1 when ev is UART_EVENT_NONE or the line does not fit. */
int uart_frame_json(const uart_decoder_t *d, uart_event_t ev, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
