// SPDX-License-Identifier: MIT
// The frame loop's two per-frame figures, from 32-bit microsecond counts of
// the monotonic clock that wrap after about 71.6 minutes (differences are
// taken modulo 2^32). The previous stamps live as long as the process.
#pragma once

#include <cstdint>

// Monotonic time in microseconds, truncated to 32 bits.
uint32_t monotonic_us();

// Frames per second since the previous capture (0 for the first one).
float frame_rate_update(uint32_t now);
// Milliseconds since the previous end of conversion (0 for the first one).
float convert_interval_update(uint32_t now);

// Tests: a fake clock (nullptr restores the real one), and a reset of the
// previous stamps to their state at process start.
void set_monotonic_us_source(uint32_t (*source)());
void frame_timing_reset();
