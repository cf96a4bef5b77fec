// SPDX-License-Identifier: MIT
// Simulated physical memory: media blocks and NPU memories live in one
// 32-bit physical address space, so "the low 32 bits of the physical
// address" is exact, and an address that maps to no block is detectable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

struct MemBlock {
    uint32_t phys;  // first physical address of the block
    uint8_t *virt;  // CPU address of the same bytes
    size_t size;
};

// Allocates a zeroed block; returns nullptr when the address space or the
// heap is exhausted. The block stays valid until mem_free.
MemBlock *mem_alloc(size_t size);
void mem_free(MemBlock *block);

// The CPU address of [phys, phys + len) when that range lies inside one
// live block; nullptr otherwise.
uint8_t *mem_resolve(uint32_t phys, size_t len);

// Number of live blocks (for leak checks in tests).
size_t mem_live_blocks();

}  // namespace sim
