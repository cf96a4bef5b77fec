// SPDX-License-Identifier: MIT
// Lights the built-in LED while a chosen class is in view: a detection of
// that class in the latest frame (a detector), or that class scoring
// highest and above a threshold (a classifier; set kClasses to the
// classifier's class count). The LED goes off when a frame without it
// comes, or when no good frame has come for a second.
//
// Wiring: the camera's TX to the RX pin of CAMERA_RESULTS_SERIAL (Uno,
// Nano, Leonardo: pin 0; Mega: pin 19), ground to ground; the camera's line
// is 3.3 V, which a 5 V AVR reads as high. On an Uno or a Nano the USB port
// and the camera share the one UART at 115200 baud: unplug the camera's TX
// while uploading a sketch.
#include <CameraResults.h>

const size_t kClasses = 0;          // 0: detector frames; N: a classifier of N classes
const uint8_t kWatchedClass = 0;    // the class index (lowest 8 bits for a detector)
const uint8_t kMinScore = 128;      // 0..255
const unsigned long kStaleMs = 1000;

static uint8_t frameBuffer[CAMERA_RESULTS_BUFFER(kClasses)];
CameraResults camera;
unsigned long lastFrame = 0;

static bool watchedInView() {
    if (kClasses == 0) {
        uart_detection_t d;
        for (size_t i = 0; camera.detection(i, d); i++)
            if (d.class_id == kWatchedClass && d.score >= kMinScore) return true;
        return false;
    }
    size_t count = 0;
    const uint8_t *s = camera.scores(count);
    if (!s || kWatchedClass >= count || s[kWatchedClass] < kMinScore) return false;
    for (size_t i = 0; i < count; i++)
        if (s[i] > s[kWatchedClass]) return false;
    return true;
}

void setup() {
    pinMode(LED_BUILTIN, OUTPUT);
    CAMERA_RESULTS_SERIAL.begin(115200);
    camera.begin(CAMERA_RESULTS_SERIAL, frameBuffer, sizeof frameBuffer, kClasses);
}

void loop() {
    uart_event_t ev = camera.poll();
    if (ev == UART_EVENT_DETECTIONS || ev == UART_EVENT_SCORES) {
        digitalWrite(LED_BUILTIN, watchedInView() ? HIGH : LOW);
        lastFrame = millis();
    } else if (millis() - lastFrame > kStaleMs) {
        digitalWrite(LED_BUILTIN, LOW);
    }
}
