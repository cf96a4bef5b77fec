// SPDX-License-Identifier: MIT
/* uart_decode: prints every result frame from the camera's serial line, or
 * from a file or standard input, as one JSON line. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uart_frame_decoder.h"
#include "uart_frame_json.h"
#include "uart_serial_port.h"

/* A frame cut short is given up after the line has been quiet this long. */
#define IDLE_MS 500
// The ul suffix matches the unsigned long that strtoul returns and the %lu in main's error
// message.
#define MAX_CLASSES 100000ul

static void usage(FILE *f) {
    fputs("Usage: uart_decode [--classes N] [SOURCE]\n"
          "Decodes the camera's result frames and prints each as one JSON line.\n"
          "\n"
          "SOURCE  a serial device (set to 115200 baud 8N1 raw), a file, or - for\n"
          "        standard input (the default)\n"
          "--classes N  the frames are a classifier's scores for N classes\n"
          "             (default: detection frames)\n"
          "--help       this text\n"
          "\n"
          "Lines: {\"type\":\"detections\",...}, {\"type\":\"scores\",...}, and\n"
          "{\"type\":\"bad\",\"reason\":\"check\"|\"count\"|\"truncated\",...} for broken frames.\n"
          "(\"size\" is only for a decoder with a buffer too small, as on a microcontroller.)\n",
          f);
}

// Zero is refused because a class count of 0 selects detection frames in the decoder. The tests on
// end reject an empty string and trailing text: "3x" stops at the x, so *end is not the
// terminator.
static int parse_classes(const char *s, size_t *out) {
    char *end;
    unsigned long v;
    // strtoul reports overflow through errno but never clears it, so a stale value would make a
    // good number look bad.
    errno = 0;
    v = strtoul(s, &end, 10);
    if (errno || end == s || *end || s[0] == '-' || v == 0 || v > MAX_CLASSES) return -1;
    *out = (size_t)v;
    return 0;
}

// One chunk can complete several frames, so this asks until the decoder has no more events; data
// and len are local copies that uart_decoder_next moves forward. With finish set they are unused,
// but the loop is still needed: a frame given up may release others it had swallowed.
static void print_events(uart_decoder_t *d, const uint8_t *data, size_t len, int finish, char *line, size_t cap) {
    uart_event_t ev;
    for (;;) {
        ev = finish ? uart_decoder_finish(d) : uart_decoder_next(d, &data, &len);
        if (ev == UART_EVENT_NONE) break;
        if (uart_frame_json(d, ev, line, cap) >= 0) puts(line);
    }
    // Standard output to a pipe or file is normally fully buffered, so without this a reader would
    // wait for frames already decoded.
    fflush(stdout);
}

static int decode(int fd, uart_decoder_t *d, char *line, size_t cap) {
    uint8_t chunk[4096];
    for (;;) {
        struct pollfd p;
        ssize_t n;
        int r;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        r = poll(&p, 1, IDLE_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // A quiet line is not the end of input: a partial frame is given up, then polling goes on
        // with the same decoder.
        if (r == 0) {
            print_events(d, NULL, 0, 1, line, cap);
            continue;
        }
        n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        print_events(d, chunk, (size_t)n, 0, line, cap);
    }
    print_events(d, NULL, 0, 1, line, cap);
    return 0;
}

int main(int argc, char **argv) {
    size_t classes = 0, bufsize, linesize;
    const char *source = "-";
    uint8_t *buf;
    char *line;
    uart_decoder_t d;
    int i, fd, rc;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--classes") == 0 && i + 1 < argc) {
            if (parse_classes(argv[++i], &classes) != 0) {
                fprintf(stderr, "uart_decode: --classes needs a number from 1 to %lu\n", MAX_CLASSES);
                return 2;
            }
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone - does not get here and becomes the source, while --classes as the last
            // argument, with no value after it, does.
            fprintf(stderr, "uart_decode: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        } else {
            source = argv[i];
        }
    }

    fd = uart_serial_open(source);
    if (fd < 0) {
        fprintf(stderr, "uart_decode: cannot open %s: %s\n", source, strerror(errno));
        return 1;
    }
    bufsize = UART_DECODER_BUFFER_SIZE(classes);
    linesize = UART_FRAME_JSON_SIZE(classes);
    buf = malloc(bufsize);
    line = malloc(linesize);
    if (!buf || !line || uart_decoder_init(&d, classes, buf, bufsize) != 0) {
        fprintf(stderr, "uart_decode: out of memory\n");
        return 1;
    }
    rc = decode(fd, &d, line, linesize);
    // decode returns straight after poll or read fails, so errno still holds the cause.
    if (rc != 0) fprintf(stderr, "uart_decode: reading %s: %s\n", source, strerror(errno));
    free(buf);
    free(line);
    return rc == 0 ? 0 : 1;
}
