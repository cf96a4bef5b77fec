// SPDX-License-Identifier: MIT
#include "sim_settings.h"

#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

// Reads the camera settings from the environment anew on each call and caches nothing; an unset
// variable and an empty one both give the default.
constexpr int kDefaultFps = 15;
constexpr int kMaxFps = 1000;

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

}  // namespace

int setting_fps() {
    const char *v = env("VISIOND_SIM_FPS");
    if (!v) return kDefaultFps;
    char *end = nullptr;
    long fps = std::strtol(v, &end, 10);
    // Text left after the number rejects the whole value: "30fps" and "-5" both give 15, while
    // "2000" is capped at 1000.
    if (*end != '\0' || fps < 0) return kDefaultFps;
    return fps > kMaxFps ? kMaxFps : static_cast<int>(fps);
}

std::string setting_scene() {
    const char *v = env("VISIOND_SIM_SCENE");
    return v ? v : "";
}

ViPreset setting_vi_preset() {
    ViPreset preset;
    const char *v = env("VISIOND_SIM_VI_PRESET");
    if (!v) return preset;
    std::istringstream in(v);
    std::string word;
    while (std::getline(in, word, ',')) {
        // Words must match exactly, without spaces; others are ignored.
        if (word == "configured") preset.configured = true;
        if (word == "enabled") preset.enabled = true;
    }
    return preset;
}

}  // namespace sim
