// SPDX-License-Identifier: MIT
// Drawing eight box outlines on the 640 x 480 overlay canvas, and the
// canvas clear that precedes it every frame.
#include <benchmark/benchmark.h>

#include "overlay_draw.h"

namespace {

std::vector<__detect_result_t> eight_boxes() {
    std::vector<__detect_result_t> r;
    for (int i = 0; i < 8; ++i) r.push_back({0, 200, 10 + 70 * i, 20 + 50 * i, 80 + 70 * i, 200 + 30 * i});
    return r;
}

void BM_overlay_draw_8_boxes(benchmark::State &state) {
    std::vector<uint16_t> canvas(640 * 480);
    const auto boxes = eight_boxes();
    for (auto _ : state) {
        overlay_draw_boxes(canvas.data(), 640, 480, boxes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_overlay_draw_8_boxes);

void BM_overlay_clear(benchmark::State &state) {
    std::vector<uint16_t> canvas(640 * 480);
    for (auto _ : state) {
        overlay_clear(canvas.data(), 640, 480);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_overlay_clear);

}  // namespace
