// SPDX-License-Identifier: MIT
// Box outlines on the overlay canvas: 16-bit pixels, `width` pixels a row,
// `height` rows. Nothing is ever written outside width x height.
#pragma once

#include <cstdint>
#include <vector>

#include "detect_result.h"

constexpr uint16_t kBoxPixel = 0xFFFF;  // white, alpha bit set
constexpr uint16_t kClearPixel = 0;     // alpha bit clear: not shown

// Sets the whole canvas to kClearPixel in one block fill.
void overlay_clear(uint16_t *canvas, uint32_t width, uint32_t height);

// One-pixel outlines, in list order: rows top and bottom over columns
// left .. right-1 when left < right; columns left and right over rows
// top .. bottom-1 when top < bottom. The corner (right, bottom) stays unset.
void overlay_draw_boxes(uint16_t *canvas, uint32_t width, uint32_t height,
                        const std::vector<__detect_result_t> &boxes);
