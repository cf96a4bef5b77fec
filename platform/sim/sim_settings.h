// SPDX-License-Identifier: MIT
// Settings of the simulated camera, read from the environment each time a
// device comes up (so in-process tests can set them before they start one):
//   VISIOND_SIM_FPS        camera frames a second (default 15; 0 = a new
//                          frame as soon as the previous one was taken)
//   VISIOND_SIM_SCENE      unset: the built-in scene; a path to a scene file
//                          (JSON, see scene.h) or to a folder of JPEG pictures
//   VISIOND_SIM_VI_PRESET  "configured", "enabled" or "configured,enabled":
//                          the video input device starts in that state, as if
//                          an earlier user had set it up
#pragma once

#include <string>

namespace sim {

int setting_fps();
std::string setting_scene();

struct ViPreset {
    bool configured = false;
    bool enabled = false;
};
ViPreset setting_vi_preset();

}  // namespace sim
