// The detector's per-frame output conversion beside memcpy of the same bytes:
// the three outputs of an 80-class 640 x 480 YOLOv5 model (255 channels,
// grids 80 x 60, 40 x 30 and 20 x 15, C2 16). Target: at most 3x memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tensor_convert.h"

namespace {

constexpr int kChannels = 255;
constexpr int kC2 = 16;
constexpr int kC1 = (kChannels + kC2 - 1) / kC2;

struct Output {
    uint32_t native[5];
    int h, w;
    std::vector<int8_t> src, dst;
};

std::vector<Output> detector_outputs() {
    const int grids[3][2] = {{60, 80}, {30, 40}, {15, 20}};
    std::mt19937 rng(1);
    std::vector<Output> outs;
    for (const auto &g : grids) {
        Output o;
        o.h = g[0];
        o.w = g[1];
        const uint32_t native[5] = {1, kC1, static_cast<uint32_t>(o.h), static_cast<uint32_t>(o.w), kC2};
        std::memcpy(o.native, native, sizeof native);
        o.src.resize(static_cast<size_t>(kC1) * kC2 * o.h * o.w);
        for (int8_t &v : o.src) v = static_cast<int8_t>(rng());
        o.dst.assign(static_cast<size_t>(kChannels) * o.h * o.w, 0);
        outs.push_back(std::move(o));
    }
    return outs;
}

int64_t total_bytes(const std::vector<Output> &outs) {
    int64_t n = 0;
    for (const Output &o : outs) n += static_cast<int64_t>(o.dst.size());
    return n;
}

void BM_NC1HWC2_int8_to_NCHW_int8(benchmark::State &state) {
    std::vector<Output> outs = detector_outputs();
    for (auto _ : state) {
        for (Output &o : outs) NC1HWC2_int8_to_NCHW_int8(o.src.data(), o.native, kChannels, o.h, o.w, o.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(outs));
}

void BM_memcpy_same_bytes(benchmark::State &state) {
    std::vector<Output> outs = detector_outputs();
    for (auto _ : state) {
        for (Output &o : outs) std::memcpy(o.dst.data(), o.src.data(), o.dst.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(outs));
}

}  // namespace

BENCHMARK(BM_NC1HWC2_int8_to_NCHW_int8);
BENCHMARK(BM_memcpy_same_bytes);
