// SPDX-License-Identifier: MIT
// Tensor shapes of the simulated models and the attribute records the
// runtime reports for them.
//
// Input 0: [1, H, W, channels], NHWC, int8 or uint8 as declared.
// Detector outputs k = 0, 1, 2: strides 8, 16, 32, each [1, 3 (C + 5), H/s, W/s].
// Classifier output 0: [1, K].
// Native layout of every output: [1, C1, H, W, C2], C1 = ceil(channels / C2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model_file.h"
#include "rknn_api.h"

namespace sim {

constexpr uint32_t kDetectorStrides[3] = {8, 16, 32};
constexpr uint32_t kAnchorsPerOutput = 3;

struct OutputShape {
    uint32_t channels;
    uint32_t height;
    uint32_t width;
    uint32_t c1;  // channel groups of the native layout
    uint32_t c2;  // channels per group
    bool flat;    // reported as [1, channels] (the classifier)
};

uint32_t output_count(const SimModel &m);
OutputShape output_shape(const SimModel &m, uint32_t index);

// The layout run writes: NC1HWC2, or plain NCHW (C2 = 1) when the model
// reports another native layout.
OutputShape written_shape(const SimModel &m, uint32_t index);

// Bytes the native layout of an output occupies: C1 * H * W * C2.
inline size_t native_bytes(const OutputShape &s) {
    return static_cast<size_t>(s.c1) * s.height * s.width * s.c2;
}

// Byte offset of (channel, row, column) in the native layout.
inline size_t native_offset(const OutputShape &s, uint32_t channel, uint32_t row, uint32_t col) {
    return (static_cast<size_t>(channel / s.c2) * s.height * s.width + static_cast<size_t>(row) * s.width + col) *
               s.c2 +
           channel % s.c2;
}

// Bytes the input needs, rows laid out at the width stride.
size_t input_bytes(const SimModel &m);

void fill_input_attr(const SimModel &m, uint32_t index, rknn_tensor_attr *attr);
void fill_output_attr(const SimModel &m, uint32_t index, bool native, rknn_tensor_attr *attr);

// Quantisation as the runtime writes outputs: nearest step, saturated.
int8_t quantise(float value, int32_t zp, float scale);
inline float dequantise(int8_t q, int32_t zp, float scale) {
    return (static_cast<float>(q) - static_cast<float>(zp)) * scale;
}

}  // namespace sim
