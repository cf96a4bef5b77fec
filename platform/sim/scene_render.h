// SPDX-License-Identifier: MIT
// Rendering a scene into camera frames.
#pragma once

#include <memory>

#include "camera_source.h"
#include "scene.h"

namespace sim {

// A source showing frame n of the scene. It keeps its own RGB picture and
// redraws only the rectangles that moved, then converts once per frame.
std::unique_ptr<FrameSource> scene_source(const Scene &scene);

}  // namespace sim
