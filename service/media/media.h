// SPDX-License-Identifier: MIT
// Media bring-up and teardown, and access to the newest preview JPEG.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "preview.h"

int rk_init();
int rk_deinit();

// rk_deinit first calls the function given here (main() gives the program
// controller's stop), so that no frame loop or stage uses a channel, the region
// or the port while they are torn down. None: nothing runs above media.
using media_users_stop_fn = int (*)();
void media_set_users_stop(media_users_stop_fn stop);

// A preview picture's JPEG bytes, copied once out of the encoder and shared
// by every web client that waited for it.
typedef std::shared_ptr<const std::vector<unsigned char>> preview_jpeg_t;

// The next preview picture for a waiting web client. One caller at a time
// fetches (rk_preview_jpeg_get: up to 200 ms for a picture; the bytes are
// copied and the picture is released at once, so no client holds the
// encoder's buffer); every caller that waited meanwhile gets the same
// picture. So each fetch yields a picture the encoder made since the one
// before, no older than one frame, however many clients wait. 0 with
// *jpeg set, or the platform's code of the failed get with *jpeg null.
// Takes venc_mtx through the get, never together with its own lock.
int rk_preview_jpeg_next(preview_jpeg_t *jpeg);
// The same, with the picture's capture time as the encoder stamped it (the
// camera frame's time, microseconds on the camera's clock; 0 without a
// picture). Only differences of it mean anything.
int rk_preview_jpeg_next(preview_jpeg_t *jpeg, uint64_t *capture_us);
