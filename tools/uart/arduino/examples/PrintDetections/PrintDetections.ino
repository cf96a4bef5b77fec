// SPDX-License-Identifier: MIT
// Prints each detection of the camera module (class, score, box) on the
// USB serial port, and broken frames as the decoder reports them.
//
// Wiring: the camera's TX to the RX pin of CAMERA_RESULTS_SERIAL (Uno,
// Nano, Leonardo: pin 0; Mega: pin 19), ground to ground; the camera's line
// is 3.3 V, which a 5 V AVR reads as high. On an Uno or a Nano the USB port
// and the camera share the one UART at 115200 baud: unplug the camera's TX
// while uploading a sketch.
#include <CameraResults.h>

static uint8_t frameBuffer[CAMERA_RESULTS_BUFFER(0)];  // detection frames
CameraResults camera;

void setup() {
    Serial.begin(115200);                // the USB port (and on an Uno, the camera's line)
    CAMERA_RESULTS_SERIAL.begin(115200);
    camera.begin(CAMERA_RESULTS_SERIAL, frameBuffer, sizeof frameBuffer);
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
