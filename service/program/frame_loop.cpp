// SPDX-License-Identifier: MIT
#include "frame_loop.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "frame_timing.h"
#include "globals.h"
#include "led.h"
#include "log.h"
#include "media.h"
#include "model.h"
#include "output_pool.h"
#include "program_failure.h"
#include "result_document.h"
#include "rk_media.h"
#include "rk_rga.h"
#include "rknn_api.h"
#include "stages.h"
#include "tensor_convert.h"

namespace {

const char *const kWord = "program_thread_func";
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
// After a failed capture: a short pause before the retry, so that a camera
// that fails every call does not keep the core busy, and a repeating failure
// is logged once, then as a count at most this often.
constexpr std::chrono::milliseconds kCaptureRetryWait{10};
constexpr std::chrono::seconds kRepeatReportInterval{1};

std::atomic<void *(*)(size_t)> buffer_allocator{nullptr};

// Output buffers come from the pool, so that the running loop reuses the
// same pages frame after frame; a test's allocator replaces it.
void *allocate_buffer(size_t size) {
    void *(*allocate)(size_t) = buffer_allocator.load();
    return allocate ? allocate(size) : output_buffer_take(size);
}

void *low32_address(uint64_t phys) { return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(phys))); }

struct colour_descriptors {
    rga_buffer_t src;
    rga_buffer_t dst;
};

// Source: the camera's NV12 frame (address set per frame); destination:
// packed RGB straight into the model's input memory.
colour_descriptors prepare_descriptors(const model_info_t &m) {
    colour_descriptors d;
    std::memset(&d, 0, sizeof d);
    d.src.width = kFrameWidth;
    d.src.height = kFrameHeight;
    d.src.wstride = kFrameWidth;
    d.src.hstride = kFrameHeight;
    d.src.format = RK_FORMAT_YCbCr_420_SP;
    d.dst.width = static_cast<int>(m.width);
    d.dst.height = static_cast<int>(m.height);
    d.dst.wstride = static_cast<int>(m.width);
    d.dst.hstride = static_cast<int>(m.height);
    d.dst.format = RK_FORMAT_RGB_888;
    d.dst.phy_addr = low32_address(m.input_mem->phys_addr);
    return d;
}

// Bytes the conversion writes for output i: the detector's N x C x H x W, or
// the classifier's n_elems.
uint64_t converted_bytes(const rknn_tensor_attr &native, const rknn_tensor_attr &plain) {
    if (model_type != kModelTypeDetector) return native.n_elems;
    int c, h, w;
    plain_output_shape(plain, &c, &h, &w);
    const int32_t n = static_cast<int32_t>(native.dims[0]);
    if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return 0;
    return static_cast<uint64_t>(n) * static_cast<uint64_t>(c) * static_cast<uint64_t>(h) * static_cast<uint64_t>(w);
}

void free_buffers(std::vector<int8_t *> *buffers) {
    for (int8_t *b : *buffers) output_buffer_give_back(b);
    buffers->clear();
}

// One buffer per output, never smaller than the plain record's size with
// stride nor than what the conversion writes. False (nothing held) when the
// heap cannot provide one.
bool allocate_buffers(const model_info_t &m, const std::vector<rknn_tensor_attr> &plain,
                      std::vector<int8_t *> *buffers) {
    buffers->clear();
    for (uint32_t i = 0; i < m.n_output; ++i) {
        uint64_t size = plain[i].size_with_stride;
        const uint64_t written = converted_bytes(m.output_attrs[i], plain[i]);
        if (written > size) size = written;
        if (size == 0) size = 1;
        void *p = size <= SIZE_MAX ? allocate_buffer(static_cast<size_t>(size)) : nullptr;
        if (!p) {
            LOG_FAILURE(kWord, "output buffer malloc fail! size=%llu\n", static_cast<unsigned long long>(size));
            free_buffers(buffers);
            return false;
        }
        buffers->push_back(static_cast<int8_t *>(p));
    }
    return true;
}

void convert_outputs(const model_info_t &m, const std::vector<rknn_tensor_attr> &plain,
                     const std::vector<int8_t *> &buffers) {
    for (uint32_t i = 0; i < m.n_output; ++i) {
        const int8_t *src = static_cast<const int8_t *>(m.output_mems[i]->virt_addr);
        const rknn_tensor_attr &native = m.output_attrs[i];
        if (model_type == kModelTypeDetector) {
            int c, h, w;
            plain_output_shape(plain[i], &c, &h, &w);
            NC1HWC2_int8_to_NCHW_int8(src, native.dims, c, h, w, buffers[i]);
        } else {
            NC1HWC2_int8_to_NCHW_float(src, native.n_elems, native.zp, native.scale,
                                       reinterpret_cast<uint8_t *>(buffers[i]));
        }
    }
}

// The stage owns the buffers and the frame from here on. Should no thread be
// available, the stage runs here, so that nothing is lost or leaked.
void hand_to_stage(const std::vector<int8_t *> &buffers, const std::vector<rknn_tensor_attr> &attrs,
                   const VIDEO_FRAME_INFO_S &frame) {
    // The previous frame's stage has been joined, so that this one takes the
    // buffers alone; a buffer for each output.
    assert(!program_post_process_thread.joinable());
    assert(buffers.size() == attrs.size());
    auto stage = model_type == kModelTypeDetector ? yolov5_post_process_func : mobilenet_post_process_func;
    try {
        program_post_process_thread = std::thread(stage, buffers, attrs, frame);
    } catch (const std::system_error &e) {
        LOG(kWord, "post process thread create fail! %s\n", e.what());
        stage(buffers, attrs, frame);
    }
}

void join_stage() {
    if (program_post_process_thread.joinable()) program_post_process_thread.join();
}

void print_frame_rate() {
    fps = frame_rate_update(monotonic_us());
    result_document_set_fps(fps);
    std::printf("%.2f, fps\n", fps);
    std::fflush(stdout);
}

void print_convert_interval() {
    const float ms = convert_interval_update(monotonic_us());
    if (model_type == kModelTypeDetector)
        std::printf("%.2fms, NC1HWC2_int8_to_NCHW_int8\n", ms);
    else
        std::printf("%.2fms, NC1HWC2_int8_to_NCHW_float\n", ms);
    std::fflush(stdout);
}

enum class iteration { next, stop, fail };

// The capture failure that is repeating, if any.
struct capture_failures {
    int code = 0;          // its code; 0 while captures succeed
    unsigned repeats = 0;  // failures with that code since the last line
    std::chrono::steady_clock::time_point last_line;
};

void report_repeats(capture_failures *f) {
    if (f->repeats != 0)
        LOG(kWord, "RK_MPI_VI_GetChnFrame timeout %x repeated %u times\n", static_cast<unsigned>(f->code), f->repeats);
    f->repeats = 0;
}

// A new failure code is logged at once; the same code again only adds to
// the count, which is logged once a second while it lasts.
void note_capture_failure(capture_failures *f, int code) {
    const auto now = std::chrono::steady_clock::now();
    if (code != f->code) {
        report_repeats(f);
        LOG(kWord, "RK_MPI_VI_GetChnFrame timeout %x", static_cast<unsigned>(code));
        f->code = code;
        f->last_line = now;
    } else {
        ++f->repeats;
        if (now - f->last_line >= kRepeatReportInterval) {
            report_repeats(f);
            f->last_line = now;
        }
    }
    std::this_thread::sleep_for(kCaptureRetryWait);
}

// A capture succeeded: the count of a failure that repeated goes out.
void note_capture_success(capture_failures *f) {
    if (f->code == 0) return;
    report_repeats(f);
    f->code = 0;
}

// What the loop keeps from one frame to the next.
struct loop_state {
    capture_failures capture;
    colour_descriptors desc;
    std::vector<rknn_tensor_attr> plain;  // this frame's plain output records
    std::vector<int8_t *> buffers;        // this frame's output buffers until handed on
};

// One frame: capture, convert, infer, convert the outputs, hand on.
iteration run_iteration(const model_info_t &m, loop_state *st) {
    VIDEO_FRAME_INFO_S frame;
    std::memset(&frame, 0, sizeof frame);
    int ret = RK_MPI_VI_GetChnFrame(0, 1, &frame, -1);
    if (ret != 0) {
        note_capture_failure(&st->capture, ret);
        return iteration::next;
    }
    note_capture_success(&st->capture);
    result_document_note_frame();
    print_frame_rate();

    st->desc.src.phy_addr = low32_address(RK_MPI_MB_Handle2PhysAddr(frame.stVFrame.pMbBlk));
    ret = imcvtcolor_t(st->desc.src, st->desc.dst, RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888, 0, 1);
    if (ret < 0) {
        LOG_FAILURE(kWord, "imcvtcolor error %d\n", ret);
        RK_MPI_VI_ReleaseChnFrame(0, 1, &frame);
        return iteration::stop;
    }
    const auto npu_start = std::chrono::steady_clock::now();
    ret = rknn_run(m.ctx, nullptr);
    result_document_set_npu_ms(
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - npu_start).count());
    if (ret < 0) {
        LOG_FAILURE(kWord, "rknn run error %d\n", ret);
        RK_MPI_VI_ReleaseChnFrame(0, 1, &frame);
        return iteration::stop;
    }
    for (uint32_t i = 0; i < m.n_output; ++i) {
        rknn_tensor_attr &attr = st->plain[i];
        std::memset(&attr, 0, sizeof attr);
        attr.index = i;
        ret = rknn_query(m.ctx, RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof attr);
        if (ret != 0) {
            LOG_FAILURE(kWord, "rknn_query fail! ret=%d\n", ret);
            RK_MPI_VI_ReleaseChnFrame(0, 1, &frame);
            return iteration::fail;
        }
    }
    if (!allocate_buffers(m, st->plain, &st->buffers)) {
        RK_MPI_VI_ReleaseChnFrame(0, 1, &frame);
        return iteration::stop;
    }
    convert_outputs(m, st->plain, st->buffers);
    print_convert_interval();

    join_stage();
    hand_to_stage(st->buffers, m.output_attrs, frame);
    st->buffers.clear();
    return iteration::next;
}

}  // namespace

void set_output_buffer_allocator(void *(*allocate)(size_t)) { buffer_allocator.store(allocate); }

void program_thread_func() {
    // A new run never shows an earlier run's detections, also when it fails
    // before its first frame.
    {
        std::lock_guard<std::mutex> lock(json_mtx);
        json_result.clear();
    }
    led_on();
    model_info_t model;
    if (model_init(&model) != 0) {
        yolov5_thread_run = -1;
        led_off();
        return;
    }
    loop_state st;
    st.desc = prepare_descriptors(model);
    st.plain.resize(model.n_output);
    st.buffers.reserve(model.n_output);

    int end_flag = 0;
    while (yolov5_thread_run != 0) {
        const iteration result = run_iteration(model, &st);
        if (result == iteration::next) continue;
        if (result == iteration::fail) end_flag = -1;
        break;
    }
    join_stage();
    output_pool_drain();
    // The last stage's picture, if nobody fetched it, is no longer the
    // current one: a preview fetch after the end finds none (404).
    clear_venc();
    model_deinit(&model);
    yolov5_thread_run = end_flag;
    led_off();
}
