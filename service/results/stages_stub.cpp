// Placeholder until the result stages land: frees and releases only.
#include <cstdlib>

#include "stages.h"

// The vector still holds the freed pointers afterwards. Both stages pass their own by-value
// parameter, which ends with the call, so nothing here reads them again.
static void finish(std::vector<int8_t *> &outputs, VIDEO_FRAME_INFO_S &frame) {
    RK_MPI_VI_ReleaseChnFrame(0, 1, &frame);
    for (int8_t *p : outputs) std::free(p);
}

void yolov5_post_process_func(std::vector<int8_t *> outputs, std::vector<rknn_tensor_attr>,
                              VIDEO_FRAME_INFO_S frame) {
    finish(outputs, frame);
}
void mobilenet_post_process_func(std::vector<int8_t *> outputs, std::vector<rknn_tensor_attr>,
                                 VIDEO_FRAME_INFO_S frame) {
    finish(outputs, frame);
}
