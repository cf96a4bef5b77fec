// SPDX-License-Identifier: MIT
#include "uart_frame_json.h"

#include <limits.h>
#include <string.h>

// Turns a decoder event into one JSON line. uart_frame_json_write picks the layout by event, and
// the put helpers pass the text on in pieces to a sink, with text_t carrying the sink and a
// failure flag through them. uart_frame_json takes the same path with append as the sink, filling
// the caller's buffer. Values are read from the decoder during writing, so write the line before
// calling the decoder again.
typedef struct {
    uart_json_sink_t sink;
    void *ctx;
    int failed;
} text_t;

static void put_n(text_t *t, const char *s, size_t n) {
    // The first refusal sticks: later pieces are dropped without calling the sink, so the helpers
    // need no checks of their own.
    if (!t->failed && t->sink(t->ctx, s, n) != 0) t->failed = 1;
}

static void put(text_t *t, const char *s) { put_n(t, s, strlen(s)); }

/* Decimal digits without printf: unsigned long holds every field (32 bits
 * even where int has 16). */
static void put_uint(text_t *t, unsigned long v) {
    char digits[12];
    size_t at = sizeof digits;
    // Digits come lowest first, so they fill the array from its end: 205 stores 5, then 0, then 2.
    // Testing v last gives 0 its one digit.
    do {
        digits[--at] = (char)('0' + (int)(v % 10u));
        v /= 10u;
    } while (v);
    put_n(t, digits + at, sizeof digits - at);
}

/* ,"name":value */
static void put_field(text_t *t, const char *name, unsigned long v) {
    // The comma leads, so the object must already hold a member.
    put(t, ",\"");
    put(t, name);
    put(t, "\":");
    put_uint(t, v);
}

static void put_detections(text_t *t, const uart_decoder_t *d) {
    size_t i, n = uart_frame_detection_count(d);
    uart_detection_t r;
    put(t, "{\"type\":\"detections\"");
    put_field(t, "count", n);
    put(t, ",\"detections\":[");
    for (i = 0; i < n; i++) {
        uart_frame_detection(d, i, &r);
        put(t, i ? ",{\"class\":" : "{\"class\":");
        put_uint(t, r.class_id);
        put_field(t, "score", r.score);
        put_field(t, "left", r.left);
        put_field(t, "top", r.top);
        put_field(t, "right", r.right);
        put_field(t, "bottom", r.bottom);
        put(t, "}");
    }
    put(t, "]}");
}

static void put_scores(text_t *t, const uart_decoder_t *d) {
    size_t i, n;
    const uint8_t *s = uart_frame_scores(d, &n);
    put(t, "{\"type\":\"scores\"");
    put_field(t, "count", n);
    put(t, ",\"scores\":[");
    for (i = 0; i < n; i++) {
        if (i) put(t, ",");
        put_uint(t, s[i]);
    }
    put(t, "]}");
}

int uart_frame_json_write(const uart_decoder_t *d, uart_event_t ev, uart_json_sink_t sink, void *ctx) {
    text_t t;
    if (!d || !sink) return -1;
    t.sink = sink;
    t.ctx = ctx;
    t.failed = 0;
    switch (ev) {
    case UART_EVENT_DETECTIONS:
        put_detections(&t, d);
        break;
    case UART_EVENT_SCORES:
        put_scores(&t, d);
        break;
    case UART_EVENT_BAD_CHECK:
        put(&t, "{\"type\":\"bad\",\"reason\":\"check\"");
        put_field(&t, "count", d->bad_count);
        put_field(&t, "check", d->bad_check);
        put_field(&t, "expected", d->bad_expected);
        put(&t, "}");
        break;
    case UART_EVENT_BAD_COUNT:
        put(&t, "{\"type\":\"bad\",\"reason\":\"count\"");
        put_field(&t, "count", d->bad_count);
        put(&t, "}");
        break;
    case UART_EVENT_TRUNCATED:
        put(&t, "{\"type\":\"bad\",\"reason\":\"truncated\"}");
        break;
    case UART_EVENT_TOO_LARGE:
        put(&t, "{\"type\":\"bad\",\"reason\":\"size\"");
        put_field(&t, "count", d->bad_count);
        put_field(&t, "size", d->bad_size);
        put(&t, "}");
        break;
    // UART_EVENT_NONE ends here before the sink has received anything.
    default:
        return -1;
    }
    return t.failed ? -1 : 0;
}

typedef struct {
    char *out;
    size_t cap, len;
} line_t;

/* Keeps room for the terminating zero. */
static int append(void *ctx, const char *text, size_t len) {
    line_t *l = (line_t *)ctx;
    // l->len stays below cap, so the subtraction cannot wrap. With cap 8 and l->len 5, a piece of
    // 2 fits and leaves a byte for the zero; a piece of 3 is refused.
    if (len >= l->cap - l->len) return -1;
    memcpy(l->out + l->len, text, len);
    l->len += len;
    l->out[l->len] = '\0';
    return 0;
}

int uart_frame_json(const uart_decoder_t *d, uart_event_t ev, char *out, size_t cap) {
    line_t l;
    if (!out || cap == 0) return -1;
    l.out = out;
    l.cap = cap;
    l.len = 0;
    out[0] = '\0';
    /* The length is returned as an int: 32767 is the limit where int has 16 bits. */
    if (uart_frame_json_write(d, ev, append, &l) != 0 || l.len > (size_t)INT_MAX) {
        // Pieces accepted before the failure are still in out, so the partial line is cleared.
        out[0] = '\0';
        return -1;
    }
    return (int)l.len;
}
