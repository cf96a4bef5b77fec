// SPDX-License-Identifier: MIT
#include "globals.h"

// Defines the shared state with the values it has before any thread starts.
std::string json_result;
std::mutex json_mtx;
std::mutex program_cmd_mtx;
std::mutex venc_mtx;
std::thread yolov5_thread;
std::atomic<int> yolov5_thread_run{0};
std::thread program_post_process_thread;
int model_type = kModelTypeDetector;
int num_labels = 0;
float fps = 0.0f;
// 0 means not opened; main() keeps descriptors 0 to 2 occupied for this reason.
int serial_port = 0;
VENC_STREAM_S stVencStream = {};
rk_aiq_sys_ctx_t *aiq_ctx = nullptr;
const int yolo_anchors[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
