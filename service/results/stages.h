// SPDX-License-Identifier: MIT
// The per-frame result stages, run on the post-process thread. Each owns
// its arguments: it frees every output buffer exactly once (a buffer of the
// output pool goes back to the pool, any other, malloc'd, to free()) and
// releases the frame to the camera channel exactly once.
#pragma once

#include <cstdint>
#include <vector>

#include "rk_media.h"
#include "rknn_api.h"

void yolov5_post_process_func(std::vector<int8_t *> outputs, std::vector<rknn_tensor_attr> attrs,
                              VIDEO_FRAME_INFO_S frame);
void mobilenet_post_process_func(std::vector<int8_t *> outputs, std::vector<rknn_tensor_attr> attrs,
                                 VIDEO_FRAME_INFO_S frame);
