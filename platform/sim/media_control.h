// SPDX-License-Identifier: MIT
// What in-process tests can see and do beyond the platform calls: counts of
// the camera and encoder, the overlay canvas as last updated, and a reset.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct CameraCounts {
    uint64_t produced = 0;  // frames the capture thread made
    uint64_t taken = 0;     // successful RK_MPI_VI_GetChnFrame calls
    uint64_t released = 0;  // successful RK_MPI_VI_ReleaseChnFrame calls
    uint32_t held = 0;      // frames the user holds now
};
// Since the last RK_MPI_SYS_Exit (or media_reset).
CameraCounts camera_counts();

struct EncoderCounts {
    uint64_t encoded = 0;   // frames turned into pictures
    uint64_t refused = 0;   // sends refused because every stream buffer was in use
    uint64_t released = 0;  // pictures handed out and released
    uint32_t queued = 0;    // pictures waiting for a get
    uint32_t held = 0;      // pictures handed out, not yet released
};
// Of encoder channel `chn` (zeros when it does not exist).
EncoderCounts encoder_counts(int chn = 0);

// The canvas of region `handle` as its last RK_MPI_RGN_UpdateCanvas saw
// it: width * height 16-bit pixels (ARGB1555), empty before any update.
struct CanvasSnapshot {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> pixels;
};
CanvasSnapshot region_canvas_snapshot(int handle = 0);

// Takes the whole media platform down as RK_MPI_SYS_Exit does (without a
// trace line or a fault check): every channel stops, every held frame and
// picture is forgotten and its memory freed. For test fixtures.
void media_reset();

}  // namespace sim
