// SPDX-License-Identifier: MIT
// The encoder's picture path: the frame in RGB, the overlay blended in,
// then baseline JPEG from libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "region_overlay.h"

namespace sim {

// Blends the overlay into an ARGB picture (libyuv byte order B, G, R, A):
// out = (overlay * alpha + picture * (255 - alpha)) / 255, rounded.
void overlay_blend(uint8_t *argb, int width, int height, const Overlay &overlay);

// Compresses an ARGB picture (alpha ignored) at `quality` (1..100) into
// out[0..cap); false when it fails or does not fit.
bool jpeg_compress_argb(const uint8_t *argb, int width, int height, int quality, uint8_t *out, size_t cap,
                        size_t *len);

}  // namespace sim
