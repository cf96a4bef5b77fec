// SPDX-License-Identifier: MIT
// Media blocks: the MB_BLK handles of the media platform are blocks of the
// simulated physical memory. Only handles made here are valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rk_media.h"
#include "sim_memory.h"

namespace sim {

// A new zeroed media block, or nullptr when memory is exhausted.
MB_BLK mb_create(size_t size);
void mb_destroy(MB_BLK mb);

// The block behind a live handle; nullptr for anything else.
MemBlock *mb_block(MB_BLK mb);

}  // namespace sim
