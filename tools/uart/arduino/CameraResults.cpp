// SPDX-License-Identifier: MIT
#include "CameraResults.h"

// Feeds the bytes of an Arduino stream to the frame decoder and hands out its events one at a
// time. begin() comes first and keeps a pointer to the stream, which must outlive this object;
// until then poll() returns no event. printJson() writes from the decoder's present state, so call
// it before the next poll().
bool CameraResults::begin(Stream &line, uint8_t *buffer, size_t cap, size_t classes) {
    line_ = &line;
    pending_ = false;
    return uart_decoder_init(&decoder_, classes, buffer, cap) == 0;
}

uart_event_t CameraResults::poll() {
    uart_event_t ev;
    const uint8_t *p = NULL;
    size_t n = 0;
    if (!line_) return UART_EVENT_NONE;
    // Bytes of a broken frame are scanned again first.
    if ((ev = uart_decoder_next(&decoder_, &p, &n)) != UART_EVENT_NONE) return ev;
    while (line_->available() > 0) {
        uint8_t b = (uint8_t)line_->read();
        p = &b;
        n = 1;
        lastByte_ = millis();
        pending_ = true;
        if ((ev = uart_decoder_next(&decoder_, &p, &n)) != UART_EVENT_NONE) return ev;
    }
    if (pending_ && millis() - lastByte_ >= kIdleMs) {
        // pending_ stays set while finish still yields events, so later calls fetch the rest.
        if ((ev = uart_decoder_finish(&decoder_)) != UART_EVENT_NONE) return ev;
        pending_ = false;
    }
    return UART_EVENT_NONE;
}

// A short write returns -1, which makes printJson fail.
static int printPiece(void *ctx, const char *text, size_t len) {
    Print *out = static_cast<Print *>(ctx);
    return out->write(reinterpret_cast<const uint8_t *>(text), len) == len ? 0 : -1;
}

bool CameraResults::printJson(Print &out, uart_event_t ev) const {
    if (uart_frame_json_write(&decoder_, ev, printPiece, &out) != 0) return false;
    out.println();
    return true;
}
