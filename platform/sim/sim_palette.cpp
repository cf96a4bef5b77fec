// SPDX-License-Identifier: MIT
#include "sim_palette.h"

#include <cstdlib>

namespace sim {

const PaletteColour kPalette[kPaletteSize] = {
    {220, 30, 30, "red"},     {30, 200, 40, "green"},  {40, 60, 220, "blue"},
    {230, 220, 40, "yellow"}, {210, 40, 210, "magenta"}, {40, 210, 220, "cyan"},
};

int palette_match(uint8_t r, uint8_t g, uint8_t b) {
    // Generous tolerance: the camera path goes through NV12 and back, which
    // shifts colours a little, most of all at edges.
    constexpr int kTolerance = 60;
    int best = -1;
    int best_dist = kTolerance * 3;
    for (int k = 0; k < kPaletteSize; ++k) {
        int d = std::abs(r - kPalette[k].r) + std::abs(g - kPalette[k].g) + std::abs(b - kPalette[k].b);
        if (d < best_dist) {
            best_dist = d;
            best = k;
        }
    }
    return best;
}

}  // namespace sim
