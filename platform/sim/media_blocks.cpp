// SPDX-License-Identifier: MIT
#include "media_blocks.h"

#include <mutex>
#include <set>

#include "sim_faults.h"
#include "sim_trace.h"

namespace sim {
namespace {

// Hands out blocks of simulated memory as opaque media handles and keeps a set of the live ones. A
// handle is the block's own pointer, so every use looks it up in the set first and never
// dereferences one that is not there. Both address calls go through that lookup and fall back to
// zero or null.
std::mutex g_mutex;
std::set<MemBlock *> g_live;

}  // namespace

MB_BLK mb_create(size_t size) {
    MemBlock *b = mem_alloc(size);
    if (!b) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_live.insert(b);
    return b;
}

void mb_destroy(MB_BLK mb) {
    MemBlock *b = static_cast<MemBlock *>(mb);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A second destroy, a null or a foreign handle finds no entry and does nothing, so
        // mem_free runs once per block.
        if (!g_live.erase(b)) return;
    }
    mem_free(b);
}

MemBlock *mb_block(MB_BLK mb) {
    MemBlock *b = static_cast<MemBlock *>(mb);
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_live.count(b) ? b : nullptr;
}

}  // namespace sim

using sim::mb_block;

// An unknown handle (or an injected fault) gives address 0.
RK_U64 RK_MPI_MB_Handle2PhysAddr(MB_BLK mb) {
    RK_U64 phys = 0;
    if (!sim::fault("RK_MPI_MB_Handle2PhysAddr"))
        if (sim::MemBlock *b = mb_block(mb)) phys = b->phys;
    sim::trace("RK_MPI_MB_Handle2PhysAddr -> 0x%x", static_cast<unsigned>(phys));
    return phys;
}

// An unknown handle (or an injected fault) gives a null address.
void *RK_MPI_MB_Handle2VirAddr(MB_BLK mb) {
    void *virt = nullptr;
    if (!sim::fault("RK_MPI_MB_Handle2VirAddr"))
        if (sim::MemBlock *b = mb_block(mb)) virt = b->virt;
    sim::trace("RK_MPI_MB_Handle2VirAddr -> 0x%x",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(virt)));
    return virt;
}
