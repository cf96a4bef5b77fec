// SPDX-License-Identifier: MIT
#include "frame_timing.h"

#include <time.h>

#include <atomic>

namespace {

// Only the program thread touches the stamps; one program thread exists at
// a time, and a new one starts after the previous one was joined.
uint32_t last_frame_us = 0;
uint32_t last_convert_us = 0;

std::atomic<uint32_t (*)()> clock_source{nullptr};

uint32_t real_monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

}  // namespace

uint32_t monotonic_us() {
    uint32_t (*source)() = clock_source.load();
    return source ? source() : real_monotonic_us();
}

float frame_rate_update(uint32_t now) {
    float rate = 0.0f;
    if (last_frame_us != 0) rate = static_cast<float>(1000000.0 / static_cast<double>(now - last_frame_us));
    last_frame_us = now;
    return rate;
}

float convert_interval_update(uint32_t now) {
    float ms = 0.0f;
    if (last_convert_us != 0) ms = static_cast<float>(now - last_convert_us) / 1000.0f;
    last_convert_us = now;
    return ms;
}

void set_monotonic_us_source(uint32_t (*source)()) { clock_source.store(source); }

void frame_timing_reset() {
    last_frame_us = 0;
    last_convert_us = 0;
}
