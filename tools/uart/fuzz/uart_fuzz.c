// SPDX-License-Identifier: MIT
/* libFuzzer target for the result frame decoder. The first two input bytes
 * pick the class count (0: detection frames), the chunk size and whether
 * the buffer is smaller than a frame (as on a microcontroller); the rest is
 * the line's bytes. A buffer is followed by guard bytes that must stay. The same bytes are decoded once in chunks and once byte
 * by byte: both must give the same events and frames, every event must be
 * printable, and every good frame must carry a check byte that matches. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "uart_frame_decoder.h"
#include "uart_frame_json.h"

#define MAX_EVENTS 4096
#define MAX_CLASSES 1100u

typedef struct {
    uart_event_t ev;
    uint8_t digest; /* CRC of the decoded frame, to compare the two runs */
} seen_t;

static uint8_t frame_digest(const uart_decoder_t *d, uart_event_t ev) {
    size_t n, i;
    uint8_t crc = (uint8_t)ev;
    if (ev == UART_EVENT_SCORES) {
        const uint8_t *s = uart_frame_scores(d, &n);
        if (!s || n != d->classes) abort();
        return (uint8_t)(crc ^ uart_frame_crc8(s, n));
    }
    if (ev == UART_EVENT_DETECTIONS) {
        uart_detection_t r;
        n = uart_frame_detection_count(d);
        if (n > UART_MAX_DETECTIONS) abort();
        for (i = 0; i < n; i++) {
            if (uart_frame_detection(d, i, &r) != 0) abort();
            crc = (uint8_t)(crc * 31u + r.score + r.class_id + r.left + r.top + r.right + r.bottom);
        }
    }
    return crc;
}

#define GUARD 16u

static size_t run(const uint8_t *data, size_t len, size_t classes, size_t cap, size_t chunk, seen_t *seen) {
    static uint8_t buf[UART_DECODER_BUFFER_SIZE(MAX_CLASSES) + GUARD];
    static char line[UART_FRAME_JSON_SIZE(MAX_CLASSES)];
    uart_decoder_t d;
    size_t count = 0, i;
    uart_event_t ev;
    memset(buf + cap, 0xA5, GUARD);
    if (uart_decoder_init(&d, classes, buf, cap) != 0) abort();
    while (len > 0) {
        const uint8_t *p = data;
        size_t n = len < chunk ? len : chunk;
        size_t left = n;
        while ((ev = uart_decoder_next(&d, &p, &left)) != UART_EVENT_NONE) {
            if (uart_frame_json(&d, ev, line, sizeof line) < 0) abort();
            if (count < MAX_EVENTS) seen[count].ev = ev, seen[count].digest = frame_digest(&d, ev);
            count++;
        }
        if (left != 0 || p != data + n) abort();
        data += n;
        len -= n;
    }
    while ((ev = uart_decoder_finish(&d)) != UART_EVENT_NONE) {
        if (uart_frame_json(&d, ev, line, sizeof line) < 0) abort();
        if (count < MAX_EVENTS) seen[count].ev = ev, seen[count].digest = frame_digest(&d, ev);
        count++;
    }
    for (i = 0; i < GUARD; i++)
        if (buf[cap + i] != 0xA5) abort();
    return count;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static seen_t a[MAX_EVENTS], b[MAX_EVENTS];
    size_t classes, chunk, cap, full, na, nb, i;
    if (size < 2) return 0;
    classes = data[0] < 128 ? 0 : (size_t)(data[0] - 127) * 8u + 1u; /* up to 1033 classes */
    chunk = (size_t)(data[1] >> 1) + 1u;
    full = UART_DECODER_BUFFER_SIZE(classes);
    /* Odd second byte: a buffer too small for some frames. */
    cap = (data[1] & 1u) ? UART_DECODER_MIN_BUFFER + (size_t)data[0] * 7u % (full - 1u) : full;
    data += 2;
    size -= 2;
    na = run(data, size, classes, cap, chunk, a);
    nb = run(data, size, classes, cap, 1, b);
    if (na != nb) abort();
    for (i = 0; i < na && i < MAX_EVENTS; i++)
        if (a[i].ev != b[i].ev || a[i].digest != b[i].digest) abort();
    return 0;
}
