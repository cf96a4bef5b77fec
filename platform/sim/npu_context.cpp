// SPDX-License-Identifier: MIT
#include "npu_context.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "npu_tensors.h"

namespace sim {
namespace {

// Keeps the registry of contexts and the memories each one owns. The registry lock covers only the
// map; lookups give out a shared_ptr, so a context removed by one call lives on until the other
// calls using it let go. The memory functions take no lock and rely on the caller holding the
// context's mutex, while the process-wide memory counters are atomic because contexts work under
// separate mutexes.
std::mutex g_contexts_mtx;
std::map<rknn_context, std::shared_ptr<NpuContext>> g_contexts;
rknn_context g_next_handle = 1;
std::atomic<size_t> g_live_mems{0};
std::atomic<uint32_t> g_next_mem_id{1};

}  // namespace

std::shared_ptr<NpuContext> context_add(const SimModel &model) {
    auto ctx = std::make_shared<NpuContext>();
    ctx->model = model;
    // One slot per output, null until a memory is bound to it.
    ctx->outputs.assign(output_count(model), nullptr);
    std::lock_guard<std::mutex> lock(g_contexts_mtx);
    ctx->handle = g_next_handle++;
    g_contexts[ctx->handle] = ctx;
    return ctx;
}

std::shared_ptr<NpuContext> context_find(rknn_context handle) {
    std::lock_guard<std::mutex> lock(g_contexts_mtx);
    auto it = g_contexts.find(handle);
    return it == g_contexts.end() ? nullptr : it->second;
}

std::shared_ptr<NpuContext> context_remove(rknn_context handle) {
    std::lock_guard<std::mutex> lock(g_contexts_mtx);
    auto it = g_contexts.find(handle);
    if (it == g_contexts.end()) return nullptr;
    auto ctx = it->second;
    g_contexts.erase(it);
    return ctx;
}

size_t context_count() {
    std::lock_guard<std::mutex> lock(g_contexts_mtx);
    return g_contexts.size();
}

rknn_tensor_mem *mem_create(NpuContext *ctx, uint32_t size) {
    if (size == 0) return nullptr;
    MemBlock *block = mem_alloc(size);
    if (!block) return nullptr;
    auto mem = std::make_unique<rknn_tensor_mem>();
    *mem = rknn_tensor_mem{};
    mem->virt_addr = block->virt;
    mem->phys_addr = block->phys;
    mem->fd = -1;
    mem->size = size;
    // Taken before the move below empties the unique_ptr. It stays valid when the vector grows,
    // since only the owning pointers move and not the records.
    rknn_tensor_mem *raw = mem.get();
    ctx->mems.push_back(NpuMem{std::move(mem), block, g_next_mem_id++});
    ++g_live_mems;
    return raw;
}

// The result points into the vector, so the next mem_create or mem_destroy on this context can
// invalidate it.
NpuMem *mem_find(NpuContext *ctx, const rknn_tensor_mem *mem) {
    for (NpuMem &m : ctx->mems)
        if (m.mem.get() == mem) return &m;
    return nullptr;
}

// One memory may be bound in several places, so the input and every output slot are checked and
// none keeps a pointer to the deleted record.
static void unbind(NpuContext *ctx, const rknn_tensor_mem *mem) {
    if (ctx->input == mem) ctx->input = nullptr;
    std::replace(ctx->outputs.begin(), ctx->outputs.end(), const_cast<rknn_tensor_mem *>(mem),
                 static_cast<rknn_tensor_mem *>(nullptr));
}

void mem_destroy(NpuContext *ctx, rknn_tensor_mem *mem) {
    auto it = std::find_if(ctx->mems.begin(), ctx->mems.end(), [&](const NpuMem &m) { return m.mem.get() == mem; });
    if (it == ctx->mems.end()) return;
    unbind(ctx, mem);
    // The block must be freed while the entry still names it; the erase then deletes the record,
    // and the caller's pointer dangles.
    sim::mem_free(it->block);
    ctx->mems.erase(it);
    --g_live_mems;
}

void mem_destroy_all(NpuContext *ctx) {
    while (!ctx->mems.empty()) mem_destroy(ctx, ctx->mems.back().mem.get());
}

size_t mem_count() { return g_live_mems.load(); }

}  // namespace sim
