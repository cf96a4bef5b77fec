// SPDX-License-Identifier: MIT
/* The decoder's tests in portable C, so that they also run on the
 * microcontrollers it is for (an AVR, where int has 16 bits and size_t too,
 * and a Cortex-M) as well as on the PC. The output goes through
 * test_output_char(), which each target provides; the last line is
 * "N passed, N failed". No heap. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "uart_frame_decoder.h"
#include "uart_frame_json.h"
#include "uart_test_target.h"

static unsigned passed, failed;

static void print(const char *s) {
    while (*s) test_output_char(*s++);
}

static void print_uint(unsigned long v) {
    char d[12];
    int at = 11;
    d[at] = '\0';
    do {
        d[--at] = (char)('0' + (int)(v % 10u));
        v /= 10u;
    } while (v);
    print(d + at);
}

/* One named check: prints a line only when it fails. */
static void check(int ok, const char *name, unsigned line) {
    if (ok) {
        passed++;
        return;
    }
    failed++;
    print("FAIL ");
    print(name);
    print(" (line ");
    print_uint(line);
    print(")\n");
}
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

/* --- the sender's side, written out so the tests do not trust the decoder --- */

static uint8_t crc8(const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    int bit;
    while (n--) {
        crc ^= *p++;
        for (bit = 0; bit < 8; bit++) crc = (uint8_t)((crc & 1u) ? (crc >> 1) ^ 0x48u : crc >> 1);
    }
    return crc;
}

/* Writes EB 90 count payload check at out; returns its length. */
static size_t make_frame(uint8_t *out, uint8_t count, const uint8_t *payload, size_t n) {
    out[0] = 0xEB;
    out[1] = 0x90;
    out[2] = count;
    if (n) memcpy(out + 3, payload, n);
    out[3 + n] = crc8(out + 2, n + 1u);
    return n + 4u;
}

static void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v & 0xFFu);
    p[1] = (uint8_t)(v >> 8);
}

/* One detection record. */
static void record(uint8_t *p, uint8_t score, uint8_t cls, uint16_t l, uint16_t t, uint16_t r, uint16_t b) {
    p[0] = score;
    p[1] = cls;
    put16(p + 2, l);
    put16(p + 4, t);
    put16(p + 6, r);
    put16(p + 8, b);
}

/* --- decoding into one text of JSON lines --- */

#define TEXT_CAP 1200u
static char text[TEXT_CAP];
static size_t text_len;
static int text_overflow;
static char line[UART_FRAME_JSON_SIZE(0)];

static void text_add(const char *s) {
    size_t n = strlen(s);
    if (text_len + n + 2u > TEXT_CAP) {
        text_overflow = 1;
        return;
    }
    memcpy(text + text_len, s, n);
    text_len += n;
    text[text_len++] = '\n';
    text[text_len] = '\0';
}

static void record_event(const uart_decoder_t *d, uart_event_t ev) {
    if (uart_frame_json(d, ev, line, sizeof line) < 0)
        text_add("<no line>");
    else
        text_add(line);
}

static void text_reset(void) {
    text_len = 0;
    text[0] = '\0';
    text_overflow = 0;
}

/* Feeds in[0..n) in chunks of `chunk` bytes, then finishes. */
static void decode(uart_decoder_t *d, const uint8_t *in, size_t n, size_t chunk) {
    uart_event_t ev;
    while (n) {
        size_t take = n < chunk ? n : chunk, left = take;
        const uint8_t *p = in;
        while ((ev = uart_decoder_next(d, &p, &left)) != UART_EVENT_NONE) record_event(d, ev);
        in += take;
        n -= take;
    }
    while ((ev = uart_decoder_finish(d)) != UART_EVENT_NONE) record_event(d, ev);
}

static uint8_t frame_buf[UART_DECODER_BUFFER_SIZE(0)];

static int decodes_to(const uint8_t *in, size_t n, size_t chunk, const char *want) {
    uart_decoder_t d;
    if (uart_decoder_init(&d, 0, frame_buf, sizeof frame_buf) != 0) return 0;
    text_reset();
    decode(&d, in, n, chunk);
    if (!text_overflow && strcmp(text, want) == 0) return 1;
    print("got:\n");
    print(text);
    print("want:\n");
    print(want);
    return 0;
}

static const uint8_t empty_frame[] = {0xEB, 0x90, 0x00, 0x00};
static const uint8_t one_frame[] = {0xEB, 0x90, 0x01, 0xC8, 0x01, 0x0A, 0x00, 0x14, 0x00, 0x6E, 0x00, 0xDC, 0x00, 0x41};
#define EMPTY "{\"type\":\"detections\",\"count\":0,\"detections\":[]}\n"
#define ONE \
    "{\"type\":\"detections\",\"count\":1,\"detections\":[{\"class\":1,\"score\":200,\"left\":10,\"top\":20,\"right\":110,\"bottom\":220}]}\n"

static uint8_t in[1100];
static size_t in_len;
static void in_add(const uint8_t *p, size_t n) {
    memcpy(in + in_len, p, n);
    in_len += n;
}

static void test_crc_and_example_frames(void) {
    static const uint8_t zero = 0, score_frame[] = {0xEB, 0x90, 0x03, 0x0C, 0xF0, 0x03, 0x07};
    uint8_t sbuf[UART_DECODER_BUFFER_SIZE(3)];
    uart_decoder_t d;
    CHECK(uart_frame_crc8(&zero, 1) == 0x00);
    CHECK(uart_frame_crc8((const uint8_t *)"abc", 3) == 0x2B);
    CHECK(uart_frame_crc8(one_frame + 2, sizeof one_frame - 3u) == 0x41);
    CHECK(decodes_to(empty_frame, sizeof empty_frame, 64, EMPTY));
    CHECK(decodes_to(one_frame, sizeof one_frame, 64, ONE));
    CHECK(uart_decoder_init(&d, 3, sbuf, sizeof sbuf) == 0);
    text_reset();
    decode(&d, score_frame, sizeof score_frame, 1);
    CHECK(strcmp(text, "{\"type\":\"scores\",\"count\":3,\"scores\":[12,240,3]}\n") == 0);
}

/* 16-bit fields with the top bit set and the largest values: unsigned,
 * little-endian, printed in full where int has 16 bits. */
static void test_wide_fields(void) {
    uint8_t p[20], f[24];
    uart_detection_t r;
    uart_decoder_t d;
    const uint8_t *at = f;
    size_t n;
    record(p, 255, 0x2C, 0, 1, 639, 479);
    record(p + 10, 7, 255, 0x8000, 0xFF00, 65535, 0x80FF);
    n = make_frame(f, 2, p, 20);
    CHECK(uart_decoder_init(&d, 0, frame_buf, sizeof frame_buf) == 0);
    CHECK(uart_decoder_next(&d, &at, &n) == UART_EVENT_DETECTIONS);
    CHECK(uart_frame_detection_count(&d) == 2);
    CHECK(uart_frame_detection(&d, 1, &r) == 0);
    CHECK(r.left == 0x8000u && r.top == 0xFF00u && r.right == 65535u && r.bottom == 0x80FFu);
    CHECK(uart_frame_detection(&d, 2, &r) == -1);
    CHECK(uart_frame_json(&d, UART_EVENT_DETECTIONS, line, sizeof line) > 0);
    CHECK(strcmp(line,
                 "{\"type\":\"detections\",\"count\":2,\"detections\":["
                 "{\"class\":44,\"score\":255,\"left\":0,\"top\":1,\"right\":639,\"bottom\":479},"
                 "{\"class\":255,\"score\":7,\"left\":32768,\"top\":65280,\"right\":65535,\"bottom\":33023}]}") == 0);
}

#define BAD_CHECK "{\"type\":\"bad\",\"reason\":\"check\""

static void test_garbage_split_and_cut_frames(void) {
    static const uint8_t noise[] = {0x00, 0xEB, 0x11, 0x90, 0xEB, 0xEB};
    static const uint8_t bad_count[] = {0x90, 0x90, 0xEB, 0x90, 0x09, 0x42};
    static const uint8_t tail[] = {0xEB, 0x90};
    uint8_t bad[sizeof one_frame];
    size_t chunk;
    int all_splits = 1;
    in_len = 0;
    in_add(noise, sizeof noise);
    in_add(one_frame, sizeof one_frame);
    in_add(bad_count, sizeof bad_count);
    in_add(empty_frame, sizeof empty_frame);
    in_add(one_frame, sizeof one_frame);
    in_add(tail, sizeof tail);
    for (chunk = 1; chunk <= in_len && all_splits; chunk++)
        all_splits = decodes_to(in, in_len, chunk,
                                 ONE "{\"type\":\"bad\",\"reason\":\"count\",\"count\":9}\n" EMPTY ONE
                                     "{\"type\":\"bad\",\"reason\":\"truncated\"}\n");
    CHECK(all_splits);

    /* A corrupted check byte: reported, and the next frame is found. */
    memcpy(bad, one_frame, sizeof bad);
    bad[sizeof bad - 1u] ^= 0x01;
    in_len = 0;
    in_add(bad, sizeof bad);
    in_add(empty_frame, sizeof empty_frame);
    CHECK(decodes_to(in, in_len, 5, "{\"type\":\"bad\",\"reason\":\"check\",\"count\":1,\"check\":64,\"expected\":65}\n" EMPTY));

    /* A frame cut short swallows the frames after it; they are scanned
     * again and found. */
    in_len = 0;
    in_add(one_frame, 7);
    in_add(empty_frame, sizeof empty_frame);
    in_add(one_frame, sizeof one_frame);
    in_add(empty_frame, sizeof empty_frame);
    text_reset();
    {
        uart_decoder_t d;
        CHECK(uart_decoder_init(&d, 0, frame_buf, sizeof frame_buf) == 0);
        decode(&d, in, in_len, 3);
        /* One bad line (its check values depend on the swallowed bytes), then the three frames. */
        CHECK(strncmp(text, BAD_CHECK, strlen(BAD_CHECK)) == 0);
        CHECK(strchr(text, '\n') && strcmp(strchr(text, '\n') + 1, EMPTY ONE EMPTY) == 0);
    }
    /* The input ends inside a frame. */
    in_len = 0;
    in_add(one_frame, 7);
    in_add(empty_frame, sizeof empty_frame);
    CHECK(decodes_to(in, in_len, 64, "{\"type\":\"bad\",\"reason\":\"truncated\"}\n" EMPTY));
}

/* A classifier with more classes than a 16-bit count byte shows, decoded
 * whole, and the same frames with a buffer too small for them. */
static void test_many_classes_and_small_buffers(void) {
    enum { CLASSES = 1000 };
    static uint8_t scores[CLASSES], buf[UART_DECODER_BUFFER_SIZE(CLASSES) + 4];
    static uint8_t frame[CLASSES + 4];
    size_t i, n, count = 0, flen;
    const uint8_t *got, *p;
    uart_decoder_t d;
    uart_event_t ev;
    int frames = 0, same = 1;
    for (i = 0; i < CLASSES; i++) scores[i] = (uint8_t)(i * 7u);
    flen = make_frame(frame, (uint8_t)(CLASSES & 0xFF), scores, CLASSES);
    CHECK(frame[2] == 0xE8);
    CHECK(uart_decoder_init(&d, CLASSES, buf, UART_DECODER_BUFFER_SIZE(CLASSES)) == 0);
    for (i = 0; i < 2; i++) {
        p = frame;
        n = flen;
        while ((ev = uart_decoder_next(&d, &p, &n)) != UART_EVENT_NONE) {
            got = uart_frame_scores(&d, &count);
            same &= ev == UART_EVENT_SCORES && count == CLASSES && got && memcmp(got, scores, CLASSES) == 0;
            frames++;
        }
    }
    CHECK(frames == 2 && same);
    /* Its line is long: 4 characters a score at most, and the length is
     * still right where int has 16 bits. The frame stays readable until the
     * next call. */
    p = frame;
    n = flen;
    CHECK(uart_decoder_next(&d, &p, &n) == UART_EVENT_SCORES);
    {
        static char big[UART_FRAME_JSON_SIZE(CLASSES)];
        static const char head[] = "{\"type\":\"scores\",\"count\":1000,\"scores\":[0,7,14,";
        int len = uart_frame_json(&d, UART_EVENT_SCORES, big, sizeof big);
        CHECK(len > 3000 && (size_t)len == strlen(big));
        CHECK(strncmp(big, head, sizeof head - 1u) == 0);
        CHECK(len > 0 && uart_frame_json(&d, UART_EVENT_SCORES, big, (size_t)len) == -1 && big[0] == '\0');
        CHECK(len > 0 && uart_frame_json(&d, UART_EVENT_SCORES, big, (size_t)len + 1u) == len);
    }

    /* The same frame with a 600-byte buffer: reported as too large, and
     * never written past the buffer. */
    memset(buf, 0x5A, sizeof buf);
    CHECK(uart_decoder_init(&d, CLASSES, buf, 600) == 0);
    text_reset();
    decode(&d, frame, flen, 17);
    CHECK(strcmp(text, "{\"type\":\"bad\",\"reason\":\"size\",\"count\":232,\"size\":1002}\n") == 0);
    for (i = 600; i < sizeof buf; i++) same &= buf[i] == 0x5A;
    CHECK(same);

    /* Detection frames with a buffer for two records: a frame of three is
     * skipped, the frames around it come through, the buffer's end is kept. */
    {
        uint8_t small[22 + 2], rec[30], three[34];
        size_t tlen;
        record(rec, 9, 1, 1, 2, 3, 4);
        record(rec + 10, 8, 2, 5, 6, 7, 8);
        record(rec + 20, 7, 3, 9, 10, 11, 12);
        tlen = make_frame(three, 3, rec, 30);
        memset(small, 0x5A, sizeof small);
        CHECK(uart_decoder_init(&d, 0, small, 22) == 0);
        in_len = 0;
        in_add(one_frame, sizeof one_frame);
        in_add(three, tlen);
        in_add(empty_frame, sizeof empty_frame);
        in_add(three, 10);
        text_reset();
        decode(&d, in, in_len, 4);
        CHECK(strcmp(text, ONE "{\"type\":\"bad\",\"reason\":\"size\",\"count\":3,\"size\":32}\n" EMPTY
                           "{\"type\":\"bad\",\"reason\":\"truncated\"}\n") == 0);
        CHECK(small[22] == 0x5A && small[23] == 0x5A);
        CHECK(uart_decoder_init(&d, 0, small, UART_DECODER_MIN_BUFFER - 1u) == -1);
        CHECK(uart_decoder_init(&d, 0, NULL, 82) == -1);
    }
}

/* The line in pieces through a sink is the same line; a sink that stops
 * stops it. */
typedef struct {
    char out[256];
    size_t len;
    int calls, stop_at;
} sink_t;

static int collect(void *ctx, const char *s, size_t n) {
    sink_t *k = (sink_t *)ctx;
    if (++k->calls == k->stop_at || k->len + n >= sizeof k->out) return 1;
    memcpy(k->out + k->len, s, n);
    k->len += n;
    k->out[k->len] = '\0';
    return 0;
}

static void test_json_sink(void) {
    uart_decoder_t d;
    const uint8_t *p = one_frame;
    size_t n = sizeof one_frame;
    sink_t k;
    memset(&k, 0, sizeof k);
    CHECK(uart_decoder_init(&d, 0, frame_buf, sizeof frame_buf) == 0);
    CHECK(uart_decoder_next(&d, &p, &n) == UART_EVENT_DETECTIONS);
    CHECK(uart_frame_json_write(&d, UART_EVENT_DETECTIONS, collect, &k) == 0);
    CHECK(uart_frame_json(&d, UART_EVENT_DETECTIONS, line, sizeof line) == (int)k.len);
    CHECK(strcmp(k.out, line) == 0);
    memset(&k, 0, sizeof k);
    k.stop_at = 3;
    CHECK(uart_frame_json_write(&d, UART_EVENT_DETECTIONS, collect, &k) == -1);
    CHECK(uart_frame_json_write(&d, UART_EVENT_NONE, collect, &k) == -1);
    CHECK(uart_frame_json(&d, UART_EVENT_NONE, line, sizeof line) == -1);
}

int main(void) {
    test_target_init();
    test_crc_and_example_frames();
    test_wide_fields();
    test_garbage_split_and_cut_frames();
    test_many_classes_and_small_buffers();
    test_json_sink();
    print_uint(passed);
    print(" passed, ");
    print_uint(failed);
    print(" failed\n");
    test_target_exit(failed ? 1 : 0);
    return failed ? 1 : 0;
}
