// SPDX-License-Identifier: MIT
// The simulated NPU runtime's contexts: the loaded model, the memories the
// context made, what is bound to its tensors and the per-run scratch.
// Contexts live in a registry keyed by handle; a call holds a reference
// and the context's own mutex while it works.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model_file.h"
#include "npu_regions.h"
#include "rknn_api.h"
#include "sim_memory.h"

namespace sim {

struct NpuMem {
    std::unique_ptr<rknn_tensor_mem> mem;
    MemBlock *block;
    uint32_t id;  // for the trace
};

struct NpuContext {
    std::mutex mtx;
    rknn_context handle = 0;
    SimModel model;
    std::vector<NpuMem> mems;
    rknn_tensor_mem *input = nullptr;  // bound to input 0
    bool input_int8 = false;           // input bound as int8: bytes hold value - 128
    std::vector<rknn_tensor_mem *> outputs;
    uint64_t runs = 0;  // rknn_run calls so far
    // Scratch of rknn_run, kept so that a frame allocates nothing.
    RegionScratch regions;
    std::vector<PaletteRect> rects;
    std::vector<uint8_t> used_cells;
    std::vector<uint32_t> colour_counts;
};

// Registers a context for the model and gives it its handle.
std::shared_ptr<NpuContext> context_add(const SimModel &model);
// The live context of a handle, or nullptr.
std::shared_ptr<NpuContext> context_find(rknn_context handle);
// Unregisters and gives the context, or nullptr when unknown.
std::shared_ptr<NpuContext> context_remove(rknn_context handle);
size_t context_count();

// Memory made for a context (nullptr when the size is 0 or exhausted).
rknn_tensor_mem *mem_create(NpuContext *ctx, uint32_t size);
// The context's record of mem, or nullptr when the context did not make it.
NpuMem *mem_find(NpuContext *ctx, const rknn_tensor_mem *mem);
// Unbinds and frees one memory of the context.
void mem_destroy(NpuContext *ctx, rknn_tensor_mem *mem);
void mem_destroy_all(NpuContext *ctx);
size_t mem_count();

// Runs the model on the bound input into the bound outputs.
int run_model(NpuContext *ctx);

}  // namespace sim
