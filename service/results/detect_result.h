// SPDX-License-Identifier: MIT
// One detection of the YOLOv5 decoder, in pixels of the model input.
#pragma once

#include <cstdint>

typedef struct {
    int32_t class_id;  // position in the label list
    int32_t score;     // probability x 255, truncated: 0 .. 255
    int32_t left;      // 0 .. width-1
    int32_t top;       // 0 .. height-1
    int32_t right;     // 0 .. width-1
    int32_t bottom;    // 0 .. height-1
} __detect_result_t;
