// SPDX-License-Identifier: MIT
// The simulated YOLOv5 detector: writes its three outputs so that the
// service's decoder recovers the given rectangles.
//
// Every byte starts at the quantised minimum (objectness and class scores
// low). Each rectangle is then written into one cell of one anchor: the
// cell that holds its centre, at the output and anchor whose quantised
// tx, ty, tw, th decode closest to the rectangle's edges, with objectness
// and its class score at the quantised maximum. Decoding is
//   centre = (cell + 2 t - 0.5) * stride,  size = anchor * (2 t)^2,
//   left = centre x - w / 2, right = left + w (truncated), on dequantised
// values (q - zp) * scale with no activation.
#pragma once

#include <cstdint>
#include <vector>

#include "model_file.h"
#include "npu_regions.h"

namespace sim {

// The anchor table of the service: (width, height) pairs, three per output.
constexpr int kYoloAnchors[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};

// outputs[k] is output k's memory (nullptr when not bound), laid out as
// written_shape(model, k). `used` is scratch (one flag per anchor cell).
void write_detector_outputs(const SimModel &model, const std::vector<PaletteRect> &rects, int8_t *const outputs[3],
                            std::vector<uint8_t> *used);

}  // namespace sim
