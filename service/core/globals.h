// SPDX-License-Identifier: MIT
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
extern int model_type;                   // kModelTypeDetector or kModelTypeClassifier
constexpr int kModelTypeDetector = 2;    // a YOLOv5 detector
constexpr int kModelTypeClassifier = 0;  // a MobileNet classifier
extern int num_labels;
extern float fps;
extern int serial_port;                  // UART descriptor
extern VENC_STREAM_S stVencStream;       // preview stream record
extern rk_aiq_sys_ctx_t *aiq_ctx;
extern const int yolo_anchors[18];

// The locks of single modules, kept beside their only users (each file's
// anonymous namespace), listed here so that every lock of the process is in
// one place. None of them is held while waiting for another thread, except
// where a nesting is named; json_mtx, program_cmd_mtx and venc_mtx are never
// held with any of them.
//   output_pool_mtx    core/output_pool.cpp       the frame loop's output buffers
//   candidates_mtx     results/post_process.cpp   the decoder's working lists
//   preview_share_mtx  media/preview.cpp          the picture shared by waiting web
//                                                 clients; taken without venc_mtx
//   mqtt_cmd_mtx       mqtt/mqtt.cpp              MQTT start-up, settings, removal;
//                                                 taken before mqtt_queue_mtx
//   mqtt_queue_mtx     mqtt/mqtt_publisher.cpp    the publisher's result queue; a clearing's
//                                                 caller waits on it (condition variable)
//                                                 holding mqtt_cmd_mtx, up to 8 s
//   mqtt_track_mtx     mqtt/mqtt_publisher.cpp    the label states and events; never held
//                                                 with mqtt_queue_mtx
//   result_listener_add_mtx results/result_document.cpp  adders of result listeners
//   password_file_mtx  web/password_file.cpp      writers of the password file
//   nonce_table_mtx    web/nonce_table.cpp        Digest nonces and counts seen
//   login_records_mtx  web/login_limits.cpp       failed logins per client address
//   token_nonces_mtx   web/username_token.cpp     UsernameToken nonces seen
//   rtsp_feed_mtx      rtsp/rtsp_server.cpp       the RTSP media's appsrc to feed; taken
//                                                 without venc_mtx and preview_share_mtx
//   upload_write_mtx   web/upload.cpp             one segment write at a time
//   firmware_images_mtx web/maintenance.cpp       an upgrade's checks and writes, and the
//                                                 segment writes into the firmware folder;
//                                                 taken before upload_write_mtx
//   erase_cmd_mtx      web/routes_system.cpp      one erase at a time; held while the
//                                                 erase takes mqtt_cmd_mtx, then
//                                                 password_file_mtx
