// SPDX-License-Identifier: MIT
#include "stage_steps.h"

#include <cstdlib>
#include <mutex>

#include "globals.h"
#include "log.h"
#include "output_pool.h"

namespace {
// A frame can only go back to the pipe and channel it was taken from, so the two capture numbers
// must match the place where frames are fetched.
constexpr VENC_CHN kEncoderChannel = 0;
constexpr VI_PIPE kCapturePipe = 0;
constexpr VI_CHN kCaptureChannel = 1;
constexpr RK_S32 kNoWait = 0;
}  // namespace

// A failure ends here in the log: the caller gets no return value.
void stage_send_to_encoder(const char *word, const VIDEO_FRAME_INFO_S &frame) {
    const RK_S32 ret = RK_MPI_VENC_SendFrame(kEncoderChannel, &frame, kNoWait);
    if (ret != RK_SUCCESS) LOG(word, "RK_MPI_VENC_SendFrame failed with %#x!\n", static_cast<unsigned>(ret));
}

void stage_release_frame(const char *word, const VIDEO_FRAME_INFO_S &frame) {
    const RK_S32 ret = RK_MPI_VI_ReleaseChnFrame(kCapturePipe, kCaptureChannel, &frame);
    if (ret != RK_SUCCESS) LOG(word, "RK_MPI_VI_ReleaseChnFrame fail %x", static_cast<unsigned>(ret));
}

void stage_free_outputs(std::vector<int8_t *> &outputs) {
    for (int8_t *buffer : outputs) output_buffer_give_back(buffer);
    // Emptying the vector drops the freed pointers, so a second call with it frees nothing.
    outputs.clear();
}
