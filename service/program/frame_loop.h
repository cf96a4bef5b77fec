// SPDX-License-Identifier: MIT
// The program thread: LED, model set-up, then capture, colour conversion,
// inference, output conversion and hand-off to a result stage, frame after
// frame until the run flag is cleared.
#pragma once

#include <cstddef>

void program_thread_func();

// Tests: the allocator of the per-frame output buffers in place of the
// output pool; it must give memory that free() releases, or nullptr.
// nullptr restores the pool.
void set_output_buffer_allocator(void *(*allocate)(size_t));
