// SPDX-License-Identifier: MIT
// Overlay regions: a canvas of 16-bit ARGB1555 pixels in a media block that
// the user draws into. RK_MPI_RGN_UpdateCanvas takes a snapshot of it;
// attached to an encoder channel, that snapshot is blended over every frame
// the channel encodes afterwards: a pixel with the alpha bit set shows with
// the attachment's foreground alpha, one with the bit clear with its
// background alpha (0..255 each).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rk_media.h"

namespace sim {

// The pixels of an overlay that are not fully transparent, ready to blend.
struct OverlayPixel {
    int32_t x, y;  // in the encoded picture
    uint8_t r, g, b, alpha;
};
struct Overlay {
    std::vector<OverlayPixel> pixels;
};

// What encoder channel `chn` shows over its frames now; nullptr for nothing.
std::shared_ptr<const Overlay> region_overlay_for(VENC_CHN chn);

// Destroys every region (RK_MPI_SYS_Exit).
void region_shutdown();

}  // namespace sim
