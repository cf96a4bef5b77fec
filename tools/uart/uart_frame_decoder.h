// SPDX-License-Identifier: MIT
/*
 * Host end of the camera's serial result line: finds result frames in a byte
 * stream and decodes them.
 *
 * Frame: EB 90, count, payload, check. The check byte is a CRC-8 (reflected,
 * step 0x91) over the count byte and the payload. A detection frame carries
 * count 10-byte records (0..8 of them); a classification frame carries one
 * score byte per class, and its count byte is the class count modulo 256, so
 * the decoder must be told the class count.
 *
 * Portable C99: no heap, no OS calls, correct with a 16-bit int (8-bit
 * microcontrollers). The caller gives the frame buffer and feeds bytes one at
 * a time or in chunks of any size. UART_DECODER_BUFFER_SIZE(classes) bytes hold
 * every frame; a smaller buffer (an 8-bit board's RAM) is allowed: a frame
 * that does not fit is never written past the buffer, it is skipped and
 * reported (UART_EVENT_TOO_LARGE), and decoding goes on after it. After
 * garbage, a lost byte or a corrupted frame the decoder scans the held bytes
 * again, so a good frame swallowed by a broken one is still found (the bytes
 * of a skipped frame are not held, so they are not scanned again).
 */
#ifndef UART_FRAME_DECODER_H
#define UART_FRAME_DECODER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UART_SYNC1 0xEBu
#define UART_SYNC2 0x90u
#define UART_MAX_DETECTIONS 8u
#define UART_DETECTION_RECORD_SIZE 10u

/* Frame buffer needed for a decoder: count byte + payload + check byte.
 * classes 0 means detection frames. */
#define UART_DECODER_BUFFER_SIZE(classes) \
    ((classes) ? (size_t)(classes) + 2u : (size_t)(UART_MAX_DETECTIONS * UART_DETECTION_RECORD_SIZE + 2u))

/* The smallest buffer a decoder takes: an empty detection frame's count and
 * check bytes. */
#define UART_DECODER_MIN_BUFFER 2u

typedef enum {
    UART_EVENT_NONE = 0,   /* all input used, no frame completed */
    UART_EVENT_DETECTIONS, /* a good detection frame */
    UART_EVENT_SCORES,     /* a good classification frame */
    UART_EVENT_BAD_CHECK,  /* a frame whose check byte does not match */
    UART_EVENT_BAD_COUNT,  /* sync bytes followed by a count no frame can have */
    UART_EVENT_TRUNCATED,  /* the input ended inside a frame */
    UART_EVENT_TOO_LARGE   /* a frame longer than the buffer, skipped */
} uart_event_t;

typedef struct {
    uint8_t score;    /* 0..255 */
    uint8_t class_id; /* lowest 8 bits of the class index */
    uint16_t left, top, right, bottom;
} uart_detection_t;

typedef struct {
    uint8_t *buf;
    size_t cap;
    size_t classes;     /* 0: detection frames */
    int state;
    size_t len;         /* bytes of the current frame held in buf, from the count byte */
    size_t need;        /* bytes the current frame has, count byte through check byte */
    size_t skipped;     /* bytes of a frame too large for buf passed so far */
    size_t replay_pos;  /* buf[replay_pos..replay_end) is still to be scanned */
    size_t replay_end;
    size_t frame_len;   /* length of the last good frame in buf, 0 when none */
    uint8_t bad_count;  /* the count byte of the last bad frame */
    uint8_t bad_check;  /* the check byte it carried */
    uint8_t bad_expected; /* the check byte its contents give */
    size_t bad_size;    /* the length of the last frame too large, count byte through check byte */
} uart_decoder_t;

/* CRC-8 as the camera computes it: init 0, reflected, step 0x91, no final XOR. */
uint8_t uart_frame_crc8(const uint8_t *data, size_t len);

/* classes 0 decodes detection frames, otherwise classification frames of
 * that many classes. buf (cap bytes) stays the caller's and must outlive the
 * decoder; with cap below UART_DECODER_BUFFER_SIZE(classes) the frames that do
 * not fit come out as UART_EVENT_TOO_LARGE. Returns 0, or -1 when cap is below
 * UART_DECODER_MIN_BUFFER or an argument is null. */
int uart_decoder_init(uart_decoder_t *d, size_t classes, uint8_t *buf, size_t cap);

/* Forgets everything held, keeps the configuration. */
void uart_decoder_reset(uart_decoder_t *d);

/* Consumes input until a frame or a bad frame is found, advancing *data and
 * *len past the bytes used. Returns UART_EVENT_NONE once every byte has been
 * used; call it again after any other event. A good frame stays readable
 * until the next call. */
uart_event_t uart_decoder_next(uart_decoder_t *d, const uint8_t **data, size_t *len);

/* The input has ended (end of file, or the line went idle): reports a frame
 * cut short and scans its bytes again. Call until it returns UART_EVENT_NONE. */
uart_event_t uart_decoder_finish(uart_decoder_t *d);

/* The last good detection frame: number of records, and record i. */
size_t uart_frame_detection_count(const uart_decoder_t *d);
int uart_frame_detection(const uart_decoder_t *d, size_t i, uart_detection_t *out);

/* The last good classification frame: the score bytes, *count of them. */
const uint8_t *uart_frame_scores(const uart_decoder_t *d, size_t *count);

#ifdef __cplusplus
}
#endif

#endif
