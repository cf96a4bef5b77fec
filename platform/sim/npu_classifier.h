// SPDX-License-Identifier: MIT
// The simulated classifier: one logit per class from the share of the
// picture that shows the class's palette colour,
//   logit_k = kLogitSpan * sqrt(share_k) - kLogitSpan / 2,
// so a class filling the whole picture scores +4 and an absent one -4; the
// square root spreads the small shares of objects on a large background.
#pragma once

#include <cstdint>
#include <vector>

#include "model_file.h"
#include "npu_regions.h"

namespace sim {

constexpr float kLogitSpan = 8.0f;
constexpr uint32_t kClassifierGridStep = 2;  // pixels between samples

// Writes output 0 (laid out as written_shape(model, 0)); channels past the
// classes hold the zero point. `counts` is scratch.
void write_classifier_output(const SimModel &model, const RgbView &view, int8_t *output,
                             std::vector<uint32_t> *counts);

}  // namespace sim
