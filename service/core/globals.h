// Process-wide state shared by the service's threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "rk_aiq.h"
#include "rk_media.h"

extern std::string json_result;          // latest result document, guarded by json_mtx
extern std::mutex json_mtx;
extern std::mutex program_cmd_mtx;       // serialises program start and stop requests
extern std::mutex venc_mtx;              // guards stVencStream
extern std::thread yolov5_thread;        // the program thread
extern std::atomic<int> yolov5_thread_run;  // 1 running, 0 stopped, -1 failed
extern std::thread program_post_process_thread;
extern int model_type;                   // 2 YOLOv5 detector, 0 MobileNet classifier
extern int num_labels;
extern float fps;
extern int serial_port;                  // UART descriptor
extern VENC_STREAM_S stVencStream;       // preview stream record
extern rk_aiq_sys_ctx_t *aiq_ctx;
extern const int yolo_anchors[18];
