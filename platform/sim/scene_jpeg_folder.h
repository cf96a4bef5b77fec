// SPDX-License-Identifier: MIT
// A folder of JPEG pictures as the camera's view: the *.jpg / *.jpeg files
// of the folder in name order, frame n showing picture n modulo their
// count (so the pictures loop). Each picture is scaled to cover 640 x 480
// and cropped around its centre; a picture that does not decode shows as
// plain grey. Up to 16 converted pictures are kept, so a short loop is
// decoded only once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera_source.h"

namespace sim {

std::unique_ptr<FrameSource> jpeg_folder_source(const std::string &dir, std::string *error);

// Shared by the picture sources: scales the centre part of a w x h ARGB
// picture (libyuv byte order) with the frame's aspect ratio to exactly
// 640 x 480 and converts it to NV12; `scaled` is scratch.
void cover_frame(const std::vector<uint8_t> &argb, int w, int h, std::vector<uint8_t> *scaled, uint8_t *nv12);
// A plain grey frame (the built-in background).
void grey_frame(uint8_t *nv12);

}  // namespace sim
