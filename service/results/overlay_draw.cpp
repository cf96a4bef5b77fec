// SPDX-License-Identifier: MIT
#include "overlay_draw.h"

#include <algorithm>
#include <cstring>

namespace {

// Pixels x0 .. x1-1 of row y, clipped to the canvas.
void draw_row(uint16_t *canvas, uint32_t width, uint32_t height, int32_t y, int32_t x0, int32_t x1) {
    if (y < 0 || static_cast<uint32_t>(y) >= height) return;
    // Both bounds are compared as 64-bit signed values, so a negative x1 stays negative beside the
    // unsigned width. With width 640, x0 = -5 and x1 = 700 become 0 and 640.
    const int64_t from = std::max<int64_t>(x0, 0);
    const int64_t to = std::min<int64_t>(x1, width);
    if (from >= to) return;
    std::fill_n(canvas + static_cast<size_t>(y) * width + from, to - from, kBoxPixel);
}

// Pixels y0 .. y1-1 of column x, clipped to the canvas.
void draw_column(uint16_t *canvas, uint32_t width, uint32_t height, int32_t x, int32_t y0, int32_t y1) {
    if (x < 0 || static_cast<uint32_t>(x) >= width) return;
    const int64_t from = std::max<int64_t>(y0, 0);
    const int64_t to = std::min<int64_t>(y1, height);
    // Steps one whole row of width pixels at a time; a span wholly off the canvas leaves from >=
    // to and writes nothing.
    for (int64_t y = from; y < to; ++y) canvas[static_cast<size_t>(y) * width + x] = kBoxPixel;
}

}  // namespace

void overlay_clear(uint16_t *canvas, uint32_t width, uint32_t height) {
    // A byte fill works only because both bytes of kClearPixel are equal, here zero.
    std::memset(canvas, 0, static_cast<size_t>(width) * height * sizeof *canvas);
}

void overlay_draw_boxes(uint16_t *canvas, uint32_t width, uint32_t height,
                        const std::vector<__detect_result_t> &boxes) {
    for (const __detect_result_t &b : boxes) {
        if (b.left < b.right) {
            draw_row(canvas, width, height, b.top, b.left, b.right);
            draw_row(canvas, width, height, b.bottom, b.left, b.right);
        }
        // Tested apart from the width, so a box with left == right still gets its column, drawn
        // twice.
        if (b.top < b.bottom) {
            draw_column(canvas, width, height, b.left, b.top, b.bottom);
            draw_column(canvas, width, height, b.right, b.top, b.bottom);
        }
    }
}
