// SPDX-License-Identifier: MIT
#include "sim_memory.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace sim {
namespace {

// Blocks are placed one after another from a fixed base, aligned to 4 KiB,
// with a guard page between them so that an overrun never lands in the
// next block's range.
constexpr uint64_t kBase = 0x10000000;
constexpr uint64_t kLimit = 0xF0000000;
constexpr uint64_t kAlign = 4096;

std::mutex g_mutex;
std::map<uint32_t, MemBlock *> g_blocks;  // keyed by phys

uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

}  // namespace

MemBlock *mem_alloc(size_t size) {
    uint8_t *data = static_cast<uint8_t *>(std::calloc(size ? size : 1, 1));
    if (!data) return nullptr;
    uint64_t span = align_up(size ? size : 1) + kAlign;
    std::lock_guard<std::mutex> lock(g_mutex);
    // First fit over the gaps between live blocks.
    uint64_t candidate = kBase;
    for (auto &kv : g_blocks) {
        if (candidate + span <= kv.first) break;
        candidate = kv.first + align_up(kv.second->size ? kv.second->size : 1) + kAlign;
    }
    if (candidate + span > kLimit) {
        std::free(data);
        return nullptr;
    }
    auto *b = new MemBlock{static_cast<uint32_t>(candidate), data, size};
    g_blocks[b->phys] = b;
    return b;
}

void mem_free(MemBlock *block) {
    if (!block) return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_blocks.erase(block->phys);
    }
    std::free(block->virt);
    delete block;
}

uint8_t *mem_resolve(uint32_t phys, size_t len) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_blocks.upper_bound(phys);
    if (it == g_blocks.begin()) return nullptr;
    MemBlock *b = std::prev(it)->second;
    uint64_t off = static_cast<uint64_t>(phys) - b->phys;
    if (off + len > b->size) return nullptr;
    return b->virt + off;
}

size_t mem_live_blocks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_blocks.size();
}

}  // namespace sim
