// SPDX-License-Identifier: MIT
#include "npu_classifier.h"

#include <cmath>
#include <cstring>

#include "npu_tensors.h"
#include "sim_palette.h"

namespace sim {

// Scores a picture by colour: it samples the view on a coarse grid, counts the samples matching
// each palette entry and writes one quantised logit per class from that class's share.
void write_classifier_output(const SimModel &m, const RgbView &view, int8_t *output, std::vector<uint32_t> *counts) {
    counts->assign(kPaletteSize, 0);
    uint32_t samples = 0;
    for (uint32_t y = kClassifierGridStep / 2; y < view.height; y += kClassifierGridStep) {
        for (uint32_t x = kClassifierGridStep / 2; x < view.width; x += kClassifierGridStep, ++samples) {
            int k = view_palette_index(view, x, y);
            // A sample without a palette colour still counts in the total, so background lowers
            // every share.
            if (k >= 0) ++(*counts)[static_cast<size_t>(k)];
        }
    }
    OutputShape shape = written_shape(m, 0);
    std::memset(output, static_cast<uint8_t>(static_cast<int8_t>(m.zp)), native_bytes(shape));
    for (uint32_t k = 0; k < m.classes; ++k) {
        uint32_t n = k < static_cast<uint32_t>(kPaletteSize) ? (*counts)[k] : 0;
        // A share of 0.25 gives 8 * 0.5 - 4 = 0. A view too small for any sample gives share 0,
        // hence -4.
        float share = samples ? static_cast<float>(n) / static_cast<float>(samples) : 0.0f;
        output[native_offset(shape, k, 0, 0)] = quantise(kLogitSpan * std::sqrt(share) - kLogitSpan / 2, m.zp, m.scale);
    }
}

}  // namespace sim
