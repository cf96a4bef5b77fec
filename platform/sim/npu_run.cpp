// SPDX-License-Identifier: MIT
// One inference of a simulated model: see the picture, write the outputs.
#include "npu_classifier.h"
#include "npu_context.h"
#include "npu_detector.h"
#include "npu_tensors.h"
#include "onnx_model.h"

namespace sim {

// Runs one inference on a context whose buffers were bound beforehand: it views the input memory
// as a picture and writes results straight into the bound output memory. An ONNX network is tested
// for first, since such a model carries a kind too; otherwise the kind chooses between the
// classifier and the rectangle finder followed by the detector writer.
static RgbView input_view(const NpuContext &ctx) {
    const SimModel &m = ctx.model;
    return RgbView{static_cast<const uint8_t *>(ctx.input->virt_addr), m.width, m.height,
                   static_cast<size_t>(model_width_stride(m)) * m.channels, m.channels, ctx.input_int8};
}

// An index past the model's outputs and an output with no memory bound both give nullptr, so
// callers may ask for three outputs of any model.
static int8_t *output_bytes(const NpuContext &ctx, uint32_t k) {
    return k < ctx.outputs.size() && ctx.outputs[k] ? static_cast<int8_t *>(ctx.outputs[k]->virt_addr) : nullptr;
}

int run_model(NpuContext *ctx) {
    if (!ctx->input) return RKNN_ERR_INPUT_INVALID;
    RgbView view = input_view(*ctx);
    if (ctx->model.onnx) {
        int8_t *const outs[3] = {output_bytes(*ctx, 0), output_bytes(*ctx, 1), output_bytes(*ctx, 2)};
        return onnx_run(ctx->model.onnx.get(), ctx->model, view, outs, output_count(ctx->model));
    }
    if (ctx->model.kind == ModelKind::kClassifier) {
        // With no output bound the run still succeeds and writes nothing.
        if (int8_t *out = output_bytes(*ctx, 0)) write_classifier_output(ctx->model, view, out, &ctx->colour_counts);
        return RKNN_SUCC;
    }
    // The finder stops at kMaxRegions, so after this the list does not grow during a run.
    ctx->rects.reserve(kMaxRegions);
    find_palette_rects(view, &ctx->regions, &ctx->rects);
    int8_t *const outs[3] = {output_bytes(*ctx, 0), output_bytes(*ctx, 1), output_bytes(*ctx, 2)};
    write_detector_outputs(ctx->model, ctx->rects, outs, &ctx->used_cells);
    return RKNN_SUCC;
}

}  // namespace sim
