// SPDX-License-Identifier: MIT
// The colours of the simulated world. Scene rectangles of palette colour k
// are objects of class k; the simulated detector and classifier recognise
// exactly these colours. Defined once here for scenes and models alike.
#pragma once

#include <cstdint>

namespace sim {

struct PaletteColour {
    uint8_t r, g, b;
    const char *name;  // the class name the demo label list uses
};

constexpr int kPaletteSize = 6;
extern const PaletteColour kPalette[kPaletteSize];

// Background of the built-in scene: mid grey, far from every palette colour.
constexpr uint8_t kBackgroundGrey = 128;

// Palette index of an RGB pixel, or -1 when it is near no palette colour.
int palette_match(uint8_t r, uint8_t g, uint8_t b);

}  // namespace sim
