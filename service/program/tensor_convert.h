// SPDX-License-Identifier: MIT
// Conversion of the NPU's packed outputs (NC1HWC2, quantised int8) into the
// plain buffers the result stages read. Tight loops, no allocation: they run
// once per frame and output on the board's small CPU.
#pragma once

#include <cstdint>

#include "rknn_api.h"

// Channel count C, height H and width W of an output's plain record
// ([N, C, H, W]; fewer dimensions mean H = W = 1 or W = 1).
void plain_output_shape(const rknn_tensor_attr &plain, int *C, int *H, int *W);

// Rearranges one detector output into NCHW order, values unchanged.
// native_dims = [N, C1, H2, W2, C2] of the native record; writes
// N x C x H x W bytes to dst (nothing when any of them is 0 or less).
void NC1HWC2_int8_to_NCHW_int8(const int8_t *src, const uint32_t *native_dims, int C, int H, int W,
                               int8_t *dst);

// Dequantises one classifier output and squashes every value with the
// logistic function into a byte 0..255, in memory order: n_elems bytes.
void NC1HWC2_int8_to_NCHW_float(const int8_t *src, uint32_t n_elems, int32_t zp, float scale,
                                uint8_t *dst);
