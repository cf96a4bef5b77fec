// SPDX-License-Identifier: MIT
// What the simulated sensor sees: a source renders frame n as a 640 x 480
// NV12 picture (BT.601 limited range, as the 2-D accelerator reads it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr size_t kFrameBytes = kFrameWidth * kFrameHeight * 3 / 2;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Writes frame n into nv12 (kFrameBytes: luma plane, then CbCr pairs).
    virtual void render(uint64_t n, uint8_t *nv12) = 0;
};

// The source a VISIOND_SIM_SCENE value names: "" = the built-in scene, a
// directory = its JPEG pictures, a character device or /dev/video* = a
// V4L2 capture device, a name ending in a video file's extension = that
// video (scene_video.h), anything else = a scene file. nullptr with a
// message in *error when it cannot be used.
std::unique_ptr<FrameSource> camera_source_open(const std::string &setting, std::string *error);

}  // namespace sim
