// SPDX-License-Identifier: MIT
// Finding the palette-coloured rectangles of an RGB picture: what the
// simulated models "see". The picture is sampled on a coarse grid, cells of
// one palette colour are joined into connected regions, and each region's
// bounding box is refined at full resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// An RGB picture in memory: pixel (x, y) starts at
// data + y * row_bytes + x * pixel_bytes and holds R, G, B (or one grey byte
// when pixel_bytes < 3). With flip_sign the bytes hold value - 128 (an int8
// tensor), so 0x80 is flipped back before use.
struct RgbView {
    const uint8_t *data;
    uint32_t width;
    uint32_t height;
    size_t row_bytes;
    uint32_t pixel_bytes;
    bool flip_sign;
};

// Palette index of pixel (x, y), or -1.
int view_palette_index(const RgbView &view, uint32_t x, uint32_t y);

// A region of one palette colour: inclusive pixel extents.
struct PaletteRect {
    int class_id;
    int left, top, right, bottom;
};

// Working memory kept between calls, so that a frame allocates nothing once
// the sizes are known.
struct RegionScratch {
    std::vector<int8_t> labels;     // palette index per grid cell
    std::vector<int32_t> region;    // region number per grid cell, -1 none
    std::vector<int32_t> queue;     // flood fill
};

constexpr uint32_t kRegionGridStep = 4;  // pixels between grid samples
constexpr size_t kMaxRegions = 64;

// Fills rects with the regions of at least two grid cells in each direction
// (smaller specks are ignored), at most kMaxRegions, in scan order.
void find_palette_rects(const RgbView &view, RegionScratch *scratch, std::vector<PaletteRect> *rects);

}  // namespace sim
