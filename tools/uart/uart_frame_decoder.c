// SPDX-License-Identifier: MIT
#include "uart_frame_decoder.h"

#include <string.h>

// Scanning goes from the two sync bytes to the count, which picks IN_FRAME when the frame fits the
// buffer or SKIP_FRAME when it does not. WAIT_SYNC1 must stay first: init relies on its being 0.
enum { WAIT_SYNC1, WAIT_SYNC2, WAIT_COUNT, IN_FRAME, SKIP_FRAME };

// Works from the lowest bit up, starting at 0, so the single byte 01 gives 41 and zero bytes leave
// a zero check unchanged.
uint8_t uart_frame_crc8(const uint8_t *data, size_t len) {
    uint8_t crc = 0;
    size_t i;
    int bit;
    for (i = 0; i < len; i++) {
        crc ^= data[i];
        for (bit = 0; bit < 8; bit++) crc = (crc & 1u) ? (uint8_t)((crc >> 1) ^ 0x48u) : (uint8_t)(crc >> 1);
    }
    return crc;
}

int uart_decoder_init(uart_decoder_t *d, size_t classes, uint8_t *buf, size_t cap) {
    if (!d || !buf) return -1;
    // The first test keeps classes + 2 from wrapping in step. A buffer too small for the class
    // count is still accepted; such frames are then skipped and reported.
    if (classes > (size_t)-1 - 2u || cap < UART_DECODER_MIN_BUFFER) return -1;
    memset(d, 0, sizeof *d);
    d->buf = buf;
    d->cap = cap;
    d->classes = classes;
    return 0;
}

void uart_decoder_reset(uart_decoder_t *d) {
    d->state = WAIT_SYNC1;
    d->len = d->need = d->skipped = d->frame_len = 0;
    d->replay_pos = d->replay_end = 0;
}

/* Payload size for a count byte, or 0 with *ok cleared when no frame of
 * this decoder can carry that count. */
static size_t payload_size(const uart_decoder_t *d, uint8_t count, int *ok) {
    *ok = 1;
    // The count byte carries only the low 8 bits of the class count: 1000 classes are sent as E8
    // (232), so the real size has to come from d->classes.
    if (d->classes) {
        if (count != (uint8_t)(d->classes & 0xFFu)) *ok = 0;
        return d->classes;
    }
    if (count > UART_MAX_DETECTIONS) *ok = 0;
    return (size_t)count * UART_DETECTION_RECORD_SIZE;
}

/* Puts the held frame's bytes, from its count byte on, in front of whatever
 * was still to be scanned, so they are scanned again for a sync. */
static void replay_held_frame(uart_decoder_t *d) {
    // A frame held during a replay took its sync bytes from the replay too, so len is below
    // replay_pos and the pending bytes only move down, within the buffer. The sync bytes are not
    // put back, so each replay is shorter and rescanning ends.
    size_t pending = d->replay_end - d->replay_pos;
    memmove(d->buf + d->len, d->buf + d->replay_pos, pending);
    d->replay_pos = 0;
    d->replay_end = d->len + pending;
    d->len = 0;
    d->state = WAIT_SYNC1;
}

static uart_event_t frame_complete(uart_decoder_t *d) {
    uint8_t expected = uart_frame_crc8(d->buf, d->len - 1u);
    uint8_t got = d->buf[d->len - 1u];
    d->state = WAIT_SYNC1;
    if (expected == got) {
        // A nonzero frame_len is what lets the accessors read the frame in buf.
        d->frame_len = d->len;
        d->len = 0;
        return d->classes ? UART_EVENT_SCORES : UART_EVENT_DETECTIONS;
    }
    d->bad_count = d->buf[0];
    d->bad_check = got;
    d->bad_expected = expected;
    replay_held_frame(d);
    return UART_EVENT_BAD_CHECK;
}

static uart_event_t step(uart_decoder_t *d, uint8_t b) {
    int ok;
    size_t payload;
    switch (d->state) {
    case WAIT_SYNC1:
        if (b == UART_SYNC1) d->state = WAIT_SYNC2;
        return UART_EVENT_NONE;
    case WAIT_SYNC2:
        // A repeated first sync byte keeps waiting for the second, so EB EB 90 still starts a
        // frame.
        if (b == UART_SYNC2) d->state = WAIT_COUNT;
        else if (b != UART_SYNC1) d->state = WAIT_SYNC1;
        return UART_EVENT_NONE;
    case WAIT_COUNT:
        payload = payload_size(d, b, &ok);
        if (!ok) {
            d->bad_count = b;
            // The refused count may itself be the first sync byte of a real frame, as in EB 90 EB
            // 90.
            d->state = (b == UART_SYNC1) ? WAIT_SYNC2 : WAIT_SYNC1;
            return UART_EVENT_BAD_COUNT;
        }
        // The count and check bytes are held with the payload, so 1000 scores need 1002 bytes.
        d->need = payload + 2u;
        if (d->need > d->cap) {
            /* Not held, so never written past the buffer; the check byte
             * cannot be verified and the bytes are not scanned again. */
            d->bad_count = b;
            d->skipped = 1;
            d->state = SKIP_FRAME;
            return UART_EVENT_NONE;
        }
        d->buf[0] = b;
        d->len = 1;
        d->state = IN_FRAME;
        return UART_EVENT_NONE;
    case SKIP_FRAME:
        if (++d->skipped < d->need) return UART_EVENT_NONE;
        d->bad_size = d->need;
        d->state = WAIT_SYNC1;
        return UART_EVENT_TOO_LARGE;
    default:
        // Stays inside the buffer because IN_FRAME is entered only with need <= cap, and the frame
        // completes once len reaches need.
        d->buf[d->len++] = b;
        return d->len < d->need ? UART_EVENT_NONE : frame_complete(d);
    }
}

/* The next byte to scan: held bytes first, then new input. */
static int next_byte(uart_decoder_t *d, const uint8_t **data, size_t *len, uint8_t *b) {
    if (d->replay_pos < d->replay_end) {
        *b = d->buf[d->replay_pos++];
        if (d->replay_pos == d->replay_end) d->replay_pos = d->replay_end = 0;
        return 1;
    }
    if (!data || !len || *len == 0) return 0;
    *b = **data;
    (*data)++;
    (*len)--;
    return 1;
}

// Returns at the first event with data and len just past the bytes used, so call it again until it
// gives UART_EVENT_NONE. Each call invalidates the frame reported before.
uart_event_t uart_decoder_next(uart_decoder_t *d, const uint8_t **data, size_t *len) {
    uint8_t b;
    d->frame_len = 0;
    while (next_byte(d, data, len, &b)) {
        uart_event_t ev = step(d, b);
        if (ev != UART_EVENT_NONE) return ev;
    }
    return UART_EVENT_NONE;
}

// Call until UART_EVENT_NONE: the bytes of a frame given up are scanned again by the next call and
// may contain whole frames.
uart_event_t uart_decoder_finish(uart_decoder_t *d) {
    uart_event_t ev = uart_decoder_next(d, NULL, NULL);
    if (ev != UART_EVENT_NONE) return ev;
    if (d->state == IN_FRAME) {
        d->bad_count = d->buf[0];
        replay_held_frame(d);
        return UART_EVENT_TRUNCATED;
    }
    if (d->state == WAIT_COUNT || d->state == SKIP_FRAME) {
        d->state = WAIT_SYNC1;
        return UART_EVENT_TRUNCATED;
    }
    d->state = WAIT_SYNC1;
    return UART_EVENT_NONE;
}

size_t uart_frame_detection_count(const uart_decoder_t *d) {
    if (d->classes || d->frame_len == 0) return 0;
    return d->buf[0];
}

/* The high byte is shifted as unsigned: a uint8_t promotes to int, and
 * 0xFF << 8 overflows a 16-bit int. */
static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | ((unsigned)p[1] << 8)); }

int uart_frame_detection(const uart_decoder_t *d, size_t i, uart_detection_t *out) {
    const uint8_t *r;
    if (i >= uart_frame_detection_count(d) || !out) return -1;
    // The 1 steps over the count byte.
    r = d->buf + 1u + i * UART_DETECTION_RECORD_SIZE;
    out->score = r[0];
    out->class_id = r[1];
    out->left = le16(r + 2);
    out->top = le16(r + 4);
    out->right = le16(r + 6);
    out->bottom = le16(r + 8);
    return 0;
}

// The pointer leads into the decoder's own buffer, so copy the scores before the next decoder
// call.
const uint8_t *uart_frame_scores(const uart_decoder_t *d, size_t *count) {
    if (!d->classes || d->frame_len == 0) {
        if (count) *count = 0;
        return NULL;
    }
    if (count) *count = d->classes;
    return d->buf + 1;
}
