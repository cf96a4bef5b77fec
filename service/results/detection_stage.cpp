// SPDX-License-Identifier: MIT
// The detector's per-frame stage: decode, send on the serial line, publish
// the JSON text, draw the boxes, encode the frame, give it back, free the
// buffers. No failure ends it early.
#include <cstdint>

#include "globals.h"
#include "log.h"
#include "preview.h"
#include "overlay_draw.h"
#include "post_process.h"
#include "result_document.h"
#include "result_json.h"
#include "result_uart.h"
#include "stage_steps.h"
#include "stages.h"

namespace {

constexpr const char *kWord = "yolov5_post_process_func";
constexpr int kModelWidth = 640;
constexpr int kModelHeight = 480;
constexpr RGN_HANDLE kOverlayRegion = 0;

// Redraws the overlay with this frame's boxes and updates it. False when the
// canvas could not be had, so the frame must not reach the encoder.
bool redraw_overlay(const std::vector<__detect_result_t> &detections) {
    RGN_CANVAS_INFO_S canvas = {};
    RK_S32 ret = RK_MPI_RGN_GetCanvasInfo(kOverlayRegion, &canvas);
    if (ret != RK_SUCCESS) {
        LOG(kWord, "RK_MPI_RGN_GetCanvasInfo failed with %#x!\n", static_cast<unsigned>(ret));
        return false;
    }
    uint16_t *pixels = reinterpret_cast<uint16_t *>(static_cast<uintptr_t>(canvas.u64VirAddr));
    if (pixels != nullptr) {
        overlay_clear(pixels, canvas.stSize.u32Width, canvas.stSize.u32Height);
        overlay_draw_boxes(pixels, canvas.stSize.u32Width, canvas.stSize.u32Height, detections);
    }
    ret = RK_MPI_RGN_UpdateCanvas(kOverlayRegion);
    if (ret != RK_SUCCESS) LOG(kWord, "RK_MPI_RGN_UpdateCanvas failed with %#x!\n", static_cast<unsigned>(ret));
    return true;
}

}  // namespace

void yolov5_post_process_func(std::vector<int8_t *> outputs, std::vector<rknn_tensor_attr> attrs,
                              VIDEO_FRAME_INFO_S frame) {
    const std::vector<__detect_result_t> detections = post_process(outputs, kModelWidth, kModelHeight, attrs);
    uart_od_output(serial_port, detections);
    std::string text = json_od_dump(detections);
    result_document_publish_detections(std::move(text), detections);
    clear_venc();
    if (redraw_overlay(detections)) stage_send_to_encoder(kWord, frame);
    stage_release_frame(kWord, frame);
    stage_free_outputs(outputs);
}
