// SPDX-License-Identifier: MIT
// The model program controller: start, stop, status and result. Start and
// stop from the web run one at a time under program_cmd_mtx, held by the
// caller; status and result take no controller lock.
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "board_path.h"
#include "controller_hooks.h"
#include "frame_loop.h"
#include "globals.h"
#include "log.h"
#include "media.h"
#include "model_files.h"
#include "program.h"
#include "result_document.h"

namespace {

std::atomic<program_thread_creator> thread_creator{nullptr};

bool model_file_present() {
    return access(board_path(kYolov5ModelPath).c_str(), F_OK) == 0 ||
           access(board_path(kMobilenetModelPath).c_str(), F_OK) == 0;
}

// Clears the run flag and waits until the program thread has ended.
void stop_and_join() {
    if (yolov5_thread_run != 0) yolov5_thread_run = 0;
    if (yolov5_thread.joinable()) yolov5_thread.join();
}

}  // namespace

void set_program_thread_creator(program_thread_creator create) { thread_creator.store(create); }

int rk_program_start() {
    if (!model_file_present()) return -1;
    stop_and_join();
    result_document_reset();
    yolov5_thread_run = 1;
    try {
        program_thread_creator create = thread_creator.load();
        yolov5_thread = create ? create(program_thread_func) : std::thread(program_thread_func);
    } catch (const std::system_error &e) {
        yolov5_thread_run = 0;
        LOG("rk_program_start", "program thread create fail! %s\n", e.what());
        return -1;
    }
    return 0;
}

int rk_program_stop() {
    stop_and_join();
    result_document_reset();
    return 0;
}

int rk_program_status() { return yolov5_thread_run; }

std::string rk_program_result() {
    if (yolov5_thread_run == 0) return "-1";
    std::lock_guard<std::mutex> lock(json_mtx);
    return json_result;
}
