// SPDX-License-Identifier: MIT
// CameraResults: the camera module's result frames on an Arduino serial
// port. The decoder is the camera's own C99 decoder (uart_frame_decoder.h,
// uart_frame_json.h, in this library's src/); this class reads a Stream,
// gives up a frame cut short once the line has been quiet, and prints the
// JSON lines uart_decode prints.
//
//   static uint8_t buffer[CAMERA_RESULTS_BUFFER(0)];   // 82 bytes: detections
//   CameraResults camera;
//   camera.begin(Serial, buffer, sizeof buffer);        // Serial.begin(115200) first
//   uart_event_t ev = camera.poll();                    // in loop()
#ifndef CAMERA_RESULTS_H
#define CAMERA_RESULTS_H

#include <Arduino.h>

#include "uart_frame_decoder.h"
#include "uart_frame_json.h"

// The buffer that holds every frame: classes 0 for a detector (82 bytes),
// else a classifier's class count + 2. A smaller buffer works: the frames
// that do not fit come out as UART_EVENT_TOO_LARGE.
#define CAMERA_RESULTS_BUFFER(classes) UART_DECODER_BUFFER_SIZE(classes)

// The hardware serial port the camera's TX is wired to, as the examples use
// it: Serial1 on a board that has one beside the USB port's (Leonardo and
// Micro: pin 0; Mega: pin 19, RX1), else Serial (Uno, Nano: pin 0, which the
// USB port shares).
#if defined(HAVE_HWSERIAL1)
#define CAMERA_RESULTS_SERIAL Serial1
#else
#define CAMERA_RESULTS_SERIAL Serial
#endif

class CameraResults {
  public:
    // A frame cut short is given up after the line has been quiet this long.
    static const unsigned long kIdleMs = 200;

    // line: the serial port the camera's TX is wired to, already begun at
    // 115200 baud. buffer: cap bytes, the sketch's own (a static array).
    // classes: 0 for detection frames, else the classifier's class count.
    // False when the buffer is too small for any frame.
    bool begin(Stream &line, uint8_t *buffer, size_t cap, size_t classes = 0);

    // Reads what the line has until a frame (or a broken one) is complete.
    // Returns UART_EVENT_NONE when there is none yet; a good frame's data
    // stays readable until the next poll().
    uart_event_t poll();

    size_t detectionCount() const { return uart_frame_detection_count(&decoder_); }
    bool detection(size_t i, uart_detection_t &out) const { return uart_frame_detection(&decoder_, i, &out) == 0; }
    // The class scores of a classifier frame (count of them), or NULL.
    const uint8_t *scores(size_t &count) const { return uart_frame_scores(&decoder_, &count); }

    // Prints the event as one JSON line (as uart_decode does). No line
    // buffer: the text goes to out in pieces.
    bool printJson(Print &out, uart_event_t ev) const;

  private:
    Stream *line_ = nullptr;
    uart_decoder_t decoder_ = {};
    unsigned long lastByte_ = 0;
    bool pending_ = false;
};

#endif
