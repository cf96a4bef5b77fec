// SPDX-License-Identifier: MIT
// The frame loop's output buffers, recycled. Every frame needs one buffer
// per model output (1.6 MB in all for an 80-class detector); fresh heap
// blocks of that size come from the kernel page by page, so the running loop
// would pay page faults every frame. The pool keeps the blocks it handed out
// once they are given back, and hands them out again. It sits with the
// shared state because both sides use it: the frame loop takes, the result
// stages give back.
//
// Ownership: a buffer from output_buffer_take belongs to its taker until it
// is given back with output_buffer_give_back; the result stages do that for
// the buffers they are handed (that is how they "free" them). Taking and
// giving back may happen on different threads.
#pragma once

#include <cstddef>
#include <cstdint>

// A buffer of at least `size` bytes (contents undefined), or nullptr when
// the heap cannot provide one. An idle pool buffer is reused when one is large
// enough (the smallest such); otherwise a new one is allocated, and kept by
// the pool while it has room for it.
int8_t *output_buffer_take(size_t size);

// Returns a pool buffer to the pool. A buffer the pool does not know (it came
// from malloc, or the pool was full) is freed with free(). nullptr is ignored.
// A pool buffer given back twice is counted (double_returns) and otherwise
// ignored, so it can never reach two takers.
void output_buffer_give_back(int8_t *buffer);

// Frees the idle buffers. The frame loop calls it when a program ends, so a
// stopped program holds no output memory. Buffers still held stay known.
void output_pool_drain();

// The pool's ledger since process start.
struct output_pool_counts_t {
    uint64_t taken;           // buffers handed out by output_buffer_take
    uint64_t given_back;      // buffers received by output_buffer_give_back (pool ones and others)
    uint64_t held;            // pool buffers handed out and not given back
    uint64_t idle;            // pool buffers waiting to be reused
    uint64_t allocated;       // heap blocks allocated by the pool (first use or no fitting idle one)
    uint64_t double_returns;  // give-backs of a pool buffer that was idle already
};
output_pool_counts_t output_pool_counts();
