// SPDX-License-Identifier: MIT
// Video input pipe 0, channel 1: the camera channel. Once enabled a
// capture thread renders the source (camera_source.h) into a pool of
// depth + 2 frame buffers, at VISIOND_SIM_FPS frames a second (0: the next
// frame as soon as the last one was taken). A get hands out the newest
// frame not yet handed out, or waits for the next one; the user may hold
// `depth` frames at once. Frame ids start at 1 and never repeat within the
// process; the id is the frame record's u32TimeRef and the scene frame the
// picture shows.
//
// Trace: "RK_MPI_VI_GetChnFrame 0 1 frame=N -> 0x0" on success, without
// the frame= field when nothing was handed out;
// "RK_MPI_VI_ReleaseChnFrame 0 1 frame=N -> 0x..".
#pragma once

#include <cstdint>

#include "media_control.h"
#include "rk_media.h"

namespace sim {

// Stops the channel if it runs (the device was disabled).
void camera_channel_stop_all();
// Stops it and frees its buffers, held ones included (RK_MPI_SYS_Exit).
void camera_channel_shutdown();

// Whether mb is a camera frame the user holds; gives its id and bytes.
bool camera_frame_held(MB_BLK mb, uint32_t *id, const uint8_t **nv12);

}  // namespace sim
