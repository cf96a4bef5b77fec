// SPDX-License-Identifier: MIT
// Prints every frame of the camera module as the JSON line uart_decode
// prints on a PC: {"type":"detections",...}, {"type":"scores",...} or
// {"type":"bad",...}. Set kClasses to the classifier's class count when the
// camera runs a classifier (0: a detector).
//
// Wiring (Uno): the camera's TX to pin 0 (RX), ground to ground (3.3 V
// levels). Unplug the camera's TX while uploading a sketch. A line of text
// is several times longer than its frame: at 115200 baud both ways this
// keeps up with a few frames a second.
#include <CameraResults.h>

const size_t kClasses = 0;  // 0: detector frames; N: a classifier of N classes

static uint8_t frameBuffer[CAMERA_RESULTS_BUFFER(kClasses)];
CameraResults camera;

void setup() {
    Serial.begin(115200);
    camera.begin(Serial, frameBuffer, sizeof frameBuffer, kClasses);
}

void loop() {
    uart_event_t ev = camera.poll();
    if (ev != UART_EVENT_NONE) camera.printJson(Serial, ev);
}
