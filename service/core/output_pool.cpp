// SPDX-License-Identifier: MIT
#include "output_pool.h"

#include <cassert>
#include <cstdlib>
#include <mutex>

namespace {

// Two frames' buffers are in use at a time (the stage's and the loop's), so
// this covers models of up to eight outputs; more still work, the buffers
// beyond the slots are plain heap blocks.
constexpr int kPoolSlots = 16;

struct pool_slot {
    int8_t *data = nullptr;  // nullptr: the slot is empty
    size_t capacity = 0;
    bool held = false;
};

struct output_pool {
    pool_slot slots[kPoolSlots];
    output_pool_counts_t counts = {};
};

std::mutex output_pool_mtx;  // guards the_output_pool
output_pool the_output_pool;

// The smallest idle slot that holds `size` bytes, or nullptr.
pool_slot *best_idle_fit(output_pool &p, size_t size) {
    pool_slot *best = nullptr;
    for (pool_slot &s : p.slots)
        if (s.data && !s.held && s.capacity >= size && (!best || s.capacity < best->capacity)) best = &s;
    return best;
}

// An empty slot, or else an idle one whose buffer is freed (too small for
// the request that found no fit), or nullptr when every slot is held.
pool_slot *free_slot(output_pool &p) {
    for (pool_slot &s : p.slots)
        if (!s.data) return &s;
    for (pool_slot &s : p.slots)
        if (!s.held) {
            std::free(s.data);
            s = pool_slot{};
            --p.counts.idle;
            return &s;
        }
    return nullptr;
}

pool_slot *slot_of(output_pool &p, const int8_t *buffer) {
    for (pool_slot &s : p.slots)
        if (s.data == buffer) return &s;
    return nullptr;
}

}  // namespace

int8_t *output_buffer_take(size_t size) {
    if (size == 0) size = 1;
    std::lock_guard<std::mutex> lock(output_pool_mtx);
    output_pool &p = the_output_pool;
    pool_slot *s = best_idle_fit(p, size);
    if (s) {
        --p.counts.idle;
    } else {
        int8_t *data = static_cast<int8_t *>(std::malloc(size));
        if (!data) return nullptr;
        ++p.counts.allocated;
        s = free_slot(p);
        if (!s) {  // every slot held: a plain heap block, freed on give-back
            ++p.counts.taken;
            return data;
        }
        s->data = data;
        s->capacity = size;
    }
    s->held = true;
    ++p.counts.held;
    // Only slot buffers count as held; a plain heap block does not.
    assert(p.counts.held <= static_cast<uint64_t>(kPoolSlots));
    ++p.counts.taken;
    return s->data;
}

void output_buffer_give_back(int8_t *buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(output_pool_mtx);
    output_pool &p = the_output_pool;
    ++p.counts.given_back;
    pool_slot *s = slot_of(p, buffer);
    if (!s) {
        std::free(buffer);
        return;
    }
    if (!s->held) {
        ++p.counts.double_returns;
        return;
    }
    s->held = false;
    assert(p.counts.held > 0);
    --p.counts.held;
    ++p.counts.idle;
}

void output_pool_drain() {
    std::lock_guard<std::mutex> lock(output_pool_mtx);
    output_pool &p = the_output_pool;
    for (pool_slot &s : p.slots)
        if (s.data && !s.held) {
            std::free(s.data);
            s = pool_slot{};
            --p.counts.idle;
        }
}

output_pool_counts_t output_pool_counts() {
    std::lock_guard<std::mutex> lock(output_pool_mtx);
    return the_output_pool.counts;
}
