#include "stage_steps.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "globals.h"
#include "log.h"
#include "output_pool.h"

namespace {
constexpr VENC_CHN kEncoderChannel = 0;
constexpr VI_PIPE kCapturePipe = 0;
constexpr VI_CHN kCaptureChannel = 1;
constexpr RK_S32 kNoWait = 0;
}  // namespace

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
    outputs.clear();
}

uint64_t stage_result_key(const std::string &json_text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : json_text) h = (h ^ c) * 1099511628211ull;
    return h;
}

namespace {
// Set once at start-up, read by every stage: atomic, so that a listener set
// while a stage runs is seen whole.
std::atomic<stage_result_listener_fn> result_listener{nullptr};
}  // namespace

void stage_set_result_listener(stage_result_listener_fn listener) { result_listener.store(listener); }

void stage_notify_result(uint64_t result_key) {
    const stage_result_listener_fn listener = result_listener.load();
    if (listener != nullptr) listener(result_key);
}
