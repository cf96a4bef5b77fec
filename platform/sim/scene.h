// SPDX-License-Identifier: MIT
// Scenes of the simulated camera: coloured rectangles moving over a plain
// background, with a ground truth that tests can compute for any frame.
//
// Scene file format (VISIOND_SIM_SCENE=/path/to/scene.json), plain JSON:
//
//   { "background": [128, 128, 128],
//     "rects": [
//       { "class": 0, "x": 100, "y": 80, "w": 60, "h": 40, "vx": 3, "vy": -2 },
//       { "class": 2, "x": 400, "y": 300, "w": 90, "h": 90 } ] }
//
// - "background": red, green, blue of the background, 0..255 each
//   (optional; default mid grey 128, 128, 128).
// - "rects": drawn in file order, a later one over an earlier one.
//   "class": palette index 0..5 (sim_palette.h), the rectangle's colour.
//   "x", "y": top-left corner at frame 0, in pixels; "w", "h": size
//   (1..640, 1..480). The rectangle must lie inside the 640 x 480 picture.
//   "vx", "vy": velocity in whole pixels per frame (optional, default 0).
// - Motion: each frame a rectangle moves by (vx, vy); when it would cross a
//   picture edge it bounces back (its velocity on that axis flips), so it
//   always stays inside the picture. scene_rects_at() gives the exact place
//   of every rectangle at frame n; the camera shows frame n of the scene in
//   the frame whose id is n (the u32TimeRef of the frame record, and the
//   `frame=N` of the trace).
//
// Any other member is ignored; a missing required member, a value out of
// range or a non-integer number makes the file invalid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int kSceneWidth = 640;
constexpr int kSceneHeight = 480;

struct SceneRect {
    int cls = 0;
    int x = 0, y = 0, w = 1, h = 1;  // at frame 0
    int vx = 0, vy = 0;              // pixels per frame
};

struct Scene {
    uint8_t bg_r = 128, bg_g = 128, bg_b = 128;
    std::vector<SceneRect> rects;
};

// A rectangle where frame n shows it: pixels [x, x + w) x [y, y + h).
struct PlacedRect {
    int cls;
    int x, y, w, h;
};

// The built-in scene: palette-coloured rectangles bouncing over grey.
Scene scene_builtin();

// Reads a scene file; false with a message in *error when it is invalid.
bool scene_load_file(const std::string &path, Scene *out, std::string *error);

// Ground truth: where each rectangle of the scene is at frame n, in file
// order (later ones are drawn over earlier ones).
std::vector<PlacedRect> scene_rects_at(const Scene &scene, uint64_t n);

}  // namespace sim
