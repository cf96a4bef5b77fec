// Steps the detection and classification stages share. `word` is the
// stage's function word for the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rk_media.h"

// Hands the frame to encoder channel 0 without waiting; a failure is logged.
void stage_send_to_encoder(const char *word, const VIDEO_FRAME_INFO_S &frame);
// Gives the frame back to capture pipe 0, channel 1; a failure is logged.
void stage_release_frame(const char *word, const VIDEO_FRAME_INFO_S &frame);
// Frees every output buffer: the frame loop's pool buffers go back to the
// output pool, any other buffer (malloc'd) to free().
void stage_free_outputs(std::vector<int8_t *> &outputs);

// What stands for a result's content when deciding whether it changed: a
// 64-bit FNV-1a hash of its /api/json text.
uint64_t stage_result_key(const std::string &json_text);

// Who hears of each frame's result once it is published: a module above the
// stages (the MQTT output) gives its function once at start-up, before any
// program runs. Called on the stage's thread without json_mtx held; it must
// not wait. None: nothing is called.
using stage_result_listener_fn = void (*)(uint64_t result_key);
void stage_set_result_listener(stage_result_listener_fn listener);
void stage_notify_result(uint64_t result_key);
