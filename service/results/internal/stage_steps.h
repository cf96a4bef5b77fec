// SPDX-License-Identifier: MIT
// Steps the detection and classification stages share. `word` is the
// stage's function word for the log.
#pragma once

#include <cstdint>
#include <vector>

#include "rk_media.h"

// Hands the frame to encoder channel 0 without waiting; a failure is logged.
void stage_send_to_encoder(const char *word, const VIDEO_FRAME_INFO_S &frame);
// Gives the frame back to capture pipe 0, channel 1; a failure is logged.
void stage_release_frame(const char *word, const VIDEO_FRAME_INFO_S &frame);
// Frees every output buffer: the frame loop's pool buffers go back to the
// output pool, any other buffer (malloc'd) to free().
void stage_free_outputs(std::vector<int8_t *> &outputs);
