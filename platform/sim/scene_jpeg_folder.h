// SPDX-License-Identifier: MIT
// A folder of JPEG pictures as the camera's view: the *.jpg / *.jpeg files
// of the folder in name order, frame n showing picture n modulo their
// count (so the pictures loop). Each picture is scaled to cover 640 x 480
// and cropped around its centre; a picture that does not decode shows as
// plain grey. Up to 16 converted pictures are kept, so a short loop is
// decoded only once.
#pragma once

#include <memory>
#include <string>

#include "camera_source.h"

namespace sim {

std::unique_ptr<FrameSource> jpeg_folder_source(const std::string &dir, std::string *error);

}  // namespace sim
