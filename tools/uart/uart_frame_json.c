#include "uart_frame_json.h"

#include <stdarg.h>
#include <stdio.h>

typedef struct {
    char *out;
    size_t cap, len;
    int overflow;
} text_t;

static void put(text_t *t, const char *fmt, ...) {
    va_list ap;
    int n;
    if (t->overflow) return;
    va_start(ap, fmt);
    n = vsnprintf(t->out + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= t->cap - t->len) {
        t->overflow = 1;
        return;
    }
    t->len += (size_t)n;
}

static void put_detections(text_t *t, const uart_decoder_t *d) {
    size_t i, n = uart_frame_detection_count(d);
    uart_detection_t r;
    put(t, "{\"type\":\"detections\",\"count\":%u,\"detections\":[", (unsigned)n);
    for (i = 0; i < n; i++) {
        uart_frame_detection(d, i, &r);
        put(t, "%s{\"class\":%u,\"score\":%u,\"left\":%u,\"top\":%u,\"right\":%u,\"bottom\":%u}", i ? "," : "",
            (unsigned)r.class_id, (unsigned)r.score, (unsigned)r.left, (unsigned)r.top, (unsigned)r.right,
            (unsigned)r.bottom);
    }
    put(t, "]}");
}

static void put_scores(text_t *t, const uart_decoder_t *d) {
    size_t i, n;
    const uint8_t *s = uart_frame_scores(d, &n);
    put(t, "{\"type\":\"scores\",\"count\":%lu,\"scores\":[", (unsigned long)n);
    for (i = 0; i < n; i++) put(t, i ? ",%u" : "%u", (unsigned)s[i]);
    put(t, "]}");
}

int uart_frame_json(const uart_decoder_t *d, uart_event_t ev, char *out, size_t cap) {
    text_t t;
    if (!out || cap == 0) return -1;
    t.out = out;
    t.cap = cap;
    t.len = 0;
    t.overflow = 0;
    out[0] = '\0';
    switch (ev) {
    case UART_EVENT_DETECTIONS:
        put_detections(&t, d);
        break;
    case UART_EVENT_SCORES:
        put_scores(&t, d);
        break;
    case UART_EVENT_BAD_CHECK:
        put(&t, "{\"type\":\"bad\",\"reason\":\"check\",\"count\":%u,\"check\":%u,\"expected\":%u}",
            (unsigned)d->bad_count, (unsigned)d->bad_check, (unsigned)d->bad_expected);
        break;
    case UART_EVENT_BAD_COUNT:
        put(&t, "{\"type\":\"bad\",\"reason\":\"count\",\"count\":%u}", (unsigned)d->bad_count);
        break;
    case UART_EVENT_TRUNCATED:
        put(&t, "{\"type\":\"bad\",\"reason\":\"truncated\"}");
        break;
    default:
        return -1;
    }
    if (t.overflow) {
        out[0] = '\0';
        return -1;
    }
    return (int)t.len;
}
