// SPDX-License-Identifier: MIT
// Prints every frame of the camera module as the JSON line uart_decode
// prints on a PC: {"type":"detections",...}, {"type":"scores",...} or
// {"type":"bad",...}. Set kClasses to the classifier's class count when the
// camera runs a classifier (0: a detector).
//
// Wiring: the camera's TX to the RX pin of CAMERA_RESULTS_SERIAL (Uno,
// Nano, Leonardo: pin 0; Mega: pin 19), ground to ground; the camera's line
// is 3.3 V, which a 5 V AVR reads as high. On an Uno or a Nano the USB port
// and the camera share the one UART at 115200 baud: unplug the camera's TX
// while uploading a sketch. A line of text
// is several times longer than its frame: at 115200 baud both ways this
// keeps up with a few frames a second.
#include <CameraResults.h>

const size_t kClasses = 0;  // 0: detector frames; N: a classifier of N classes

static uint8_t frameBuffer[CAMERA_RESULTS_BUFFER(kClasses)];
CameraResults camera;

void setup() {
    Serial.begin(115200);                // the USB port (and on an Uno, the camera's line)
    CAMERA_RESULTS_SERIAL.begin(115200);
    camera.begin(CAMERA_RESULTS_SERIAL, frameBuffer, sizeof frameBuffer, kClasses);
}

void loop() {
    uart_event_t ev = camera.poll();
    if (ev != UART_EVENT_NONE) camera.printJson(Serial, ev);
}
