// SPDX-License-Identifier: MIT
// Prints each detection of the camera module (class, score, box) on the
// USB serial port, and broken frames as the decoder reports them.
//
// Wiring (Uno): the camera's TX to pin 0 (RX), ground to ground; the
// camera's line is 3.3 V, which the Uno reads as high. The USB port and
// the camera share the Uno's one UART at 115200 baud: unplug the camera's
// TX while uploading a sketch.
#include <CameraResults.h>

static uint8_t frameBuffer[CAMERA_RESULTS_BUFFER(0)];  // detection frames
CameraResults camera;

void setup() {
    Serial.begin(115200);
    camera.begin(Serial, frameBuffer, sizeof frameBuffer);
}

void loop() {
    uart_event_t ev = camera.poll();
    if (ev == UART_EVENT_DETECTIONS) {
        uart_detection_t d;
        for (size_t i = 0; camera.detection(i, d); i++) {
            Serial.print(F("class "));
            Serial.print(d.class_id);
            Serial.print(F(" score "));
            Serial.print(d.score);
            Serial.print(F(" box "));
            Serial.print(d.left);
            Serial.print(',');
            Serial.print(d.top);
            Serial.print(F(" - "));
            Serial.print(d.right);
            Serial.print(',');
            Serial.println(d.bottom);
        }
    } else if (ev != UART_EVENT_NONE) {
        camera.printJson(Serial, ev);  // {"type":"bad",...}
    }
}
