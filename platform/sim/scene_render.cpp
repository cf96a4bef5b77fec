// SPDX-License-Identifier: MIT
#include "scene_render.h"

#include <libyuv.h>

#include <cstring>
#include <vector>

#include "sim_palette.h"

namespace sim {
namespace {

// Draws a Scene as flat rectangles in an ARGB picture and converts that to NV12. The picture lives
// on between frames: render wipes the rectangles listed in drawn_, paints the new positions and
// remembers them for the next call. Positions come from the frame number alone, so frames may be
// asked for in any order.
constexpr int kStride = kFrameWidth * 4;

// One ARGB pixel in libyuv's byte order (B, G, R, A in memory).
uint32_t argb_pixel(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t bytes[4] = {b, g, r, 255};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

class SceneSource : public FrameSource {
public:
    explicit SceneSource(const Scene &scene)
        : scene_(scene), argb_(static_cast<size_t>(kStride) * kFrameHeight),
          bg_(argb_pixel(scene.bg_r, scene.bg_g, scene.bg_b)) {
        fill(0, 0, kFrameWidth, kFrameHeight, bg_);
    }

    void render(uint64_t n, uint8_t *nv12) override {
        std::vector<PlacedRect> now = scene_rects_at(scene_, n);
        // All old rectangles are wiped before any new one is painted; wiping one by one would cut
        // holes into neighbours already drawn.
        for (const PlacedRect &r : drawn_) fill(r.x, r.y, r.w, r.h, bg_);
        for (const PlacedRect &r : now) {
            // The class indexes the palette unchecked; read_rect limits it for scenes loaded from
            // a file.
            const PaletteColour &c = kPalette[r.cls];
            fill(r.x, r.y, r.w, r.h, argb_pixel(c.r, c.g, c.b));
        }
        drawn_.swap(now);
        libyuv::ARGBToNV12(argb_.data(), kStride, nv12, kFrameWidth, nv12 + kFrameWidth * kFrameHeight,
                           kFrameWidth, kFrameWidth, kFrameHeight);
    }

private:
    // Does no clipping, so the rectangle must lie inside the frame.
    void fill(int x, int y, int w, int h, uint32_t pixel) {
        for (int row = y; row < y + h; ++row) {
            uint8_t *p = &argb_[static_cast<size_t>(row) * kStride + static_cast<size_t>(x) * 4];
            for (int col = 0; col < w; ++col, p += 4) std::memcpy(p, &pixel, 4);
        }
    }

    Scene scene_;
    std::vector<uint8_t> argb_;
    uint32_t bg_;
    std::vector<PlacedRect> drawn_;
};

}  // namespace

std::unique_ptr<FrameSource> scene_source(const Scene &scene) {
    return std::make_unique<SceneSource>(scene);
}

}  // namespace sim
