// SPDX-License-Identifier: MIT
// The classifier's per-frame stage: the whole class score vector goes to the
// serial line and the JSON text; the frame is encoded and given back; the
// buffers are freed. It never touches the overlay.
#include <cstdint>

#include "globals.h"
#include "preview.h"
#include "result_document.h"
#include "result_json.h"
#include "result_uart.h"
#include "stage_steps.h"
#include "stages.h"

namespace {

constexpr const char *kWord = "mobilenet_post_process_func";

// The first n_elems bytes of output 0, one score byte per class; empty when
// there is no output.
std::vector<uint8_t> class_scores(const std::vector<int8_t *> &outputs, const std::vector<rknn_tensor_attr> &attrs) {
    if (attrs.empty() || outputs.empty() || outputs[0] == nullptr) return {};
    const uint8_t *first = reinterpret_cast<const uint8_t *>(outputs[0]);
    return std::vector<uint8_t>(first, first + attrs[0].n_elems);
}

}  // namespace

void mobilenet_post_process_func(std::vector<int8_t *> outputs, std::vector<rknn_tensor_attr> attrs,
                                 VIDEO_FRAME_INFO_S frame) {
    const std::vector<uint8_t> scores = class_scores(outputs, attrs);
    uart_cf_output(serial_port, scores);
    std::string text = json_cf_dump(scores);
    result_document_publish_scores(std::move(text), scores);
    clear_venc();
    stage_send_to_encoder(kWord, frame);
    stage_release_frame(kWord, frame);
    stage_free_outputs(outputs);
}
