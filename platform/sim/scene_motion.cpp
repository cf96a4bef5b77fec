// SPDX-License-Identifier: MIT
// Scene motion in closed form: a bounce between two walls is a reflection of
// the free motion, so frame n is computed without stepping through 0..n-1.
#include "scene.h"

#include "sim_palette.h"

namespace sim {
namespace {

// Position on [0, span] after moving from p0 at v a frame for n frames,
// reflecting at both ends.
int bounce(int p0, int v, uint64_t n, int span) {
    if (span <= 0 || v == 0) return p0;
    int64_t period = 2 * static_cast<int64_t>(span);
    int64_t steps = static_cast<int64_t>(n % static_cast<uint64_t>(period));
    int64_t t = (p0 + static_cast<int64_t>(v) * steps) % period;
    if (t < 0) t += period;
    return static_cast<int>(t <= span ? t : period - t);
}

}  // namespace

std::vector<PlacedRect> scene_rects_at(const Scene &scene, uint64_t n) {
    std::vector<PlacedRect> out;
    out.reserve(scene.rects.size());
    for (const SceneRect &r : scene.rects) {
        out.push_back({r.cls, bounce(r.x, r.vx, n, kSceneWidth - r.w),
                       bounce(r.y, r.vy, n, kSceneHeight - r.h), r.w, r.h});
    }
    return out;
}

Scene scene_builtin() {
    Scene s;
    s.bg_r = s.bg_g = s.bg_b = kBackgroundGrey;
    s.rects = {
        {0, 40, 40, 120, 90, 4, 3},
        {1, 420, 60, 90, 140, -3, 2},
        {2, 260, 300, 150, 80, 2, -3},
        {3, 60, 330, 70, 70, 5, -2},
    };
    return s;
}

}  // namespace sim
