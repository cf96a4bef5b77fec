// SPDX-License-Identifier: MIT
// The YOLOv5 decoder on 80-class 640 x 480 frames from sparse to crowded
// (ten objects; 50, 1 000 and 10 000 scattered candidates; every cell),
// beside two baselines on each: a bare scan of the 18 900 objectness bytes,
// and the float decoder a user would write (results/tests/float_decoder.h).
// Before anything is measured, the float decoder must give exactly the
// detections of post_process on every frame; the program fails otherwise.
// Targets: post_process at most 2x the bare scan on the sparse frame, at
// least 50x faster than the float decoder there and 5x on the crowded ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "../service/results/tests/decoder_frames.h"
#include "../service/results/tests/float_decoder.h"
#include "globals.h"
#include "post_process.h"

using results_test::DecoderFrame;

namespace {

std::vector<DecoderFrame> &frames() {
    static std::vector<DecoderFrame> f = results_test::decoder_frames();
    return f;
}

void BM_post_process(benchmark::State &state, int frame) {
    DecoderFrame &f = frames()[static_cast<size_t>(frame)];
    num_labels = results_test::kFrameClasses;
    const auto ptrs = f.t.pointers();
    size_t found = 0;
    for (auto _ : state) {
        auto r = post_process(ptrs, 640, 480, f.t.attrs);
        found = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["candidates"] = f.candidates;
    state.counters["detections"] = static_cast<double>(found);
}

// The number of bytes of plane[0..cells) at or above threshold: one
// comparison per byte, nothing else. post_process scans with 16-byte vector
// comparisons where the CPU has them (SSE2, NEON), so this does too: the
// comparison results are summed in byte lanes, emptied before they can wrap.
size_t count_reaching(const int8_t *plane, int cells, int8_t threshold) {
    size_t count = 0;
    int c = 0;
#if defined(__SSE2__) || defined(__ARM_NEON)
    constexpr int kLaneLimit = 255 * 16;  // bytes a lane counter may see before it wraps
    if (threshold > -128) {
        while (c + 16 <= cells) {
            const int end = c + std::min(kLaneLimit, (cells - c) / 16 * 16);
#if defined(__SSE2__)
            const __m128i below = _mm_set1_epi8(static_cast<char>(threshold - 1));
            __m128i lanes = _mm_setzero_si128();
            for (; c < end; c += 16)  // a passing byte compares to -1
                lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + c)), below));
            const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
            count += static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#else
            const int8x16_t below = vdupq_n_s8(static_cast<int8_t>(threshold - 1));
            uint8x16_t lanes = vdupq_n_u8(0);
            for (; c < end; c += 16) lanes = vsubq_u8(lanes, vcgtq_s8(vld1q_s8(plane + c), below));
            const uint64x2_t sums = vpaddlq_u32(vpaddlq_u16(vpaddlq_u8(lanes)));
            count += static_cast<size_t>(vgetq_lane_u64(sums, 0) + vgetq_lane_u64(sums, 1));
#endif
        }
    }
#endif
    for (; c < cells; ++c) count += plane[c] >= threshold;
    return count;
}

// One comparison per objectness byte, nothing else.
void BM_bare_objectness_scan(benchmark::State &state, int frame) {
    DecoderFrame &f = frames()[static_cast<size_t>(frame)];
    const int8_t threshold = static_cast<int8_t>(0.25f / results_test::kFrameScale + results_test::kFrameZp);
    size_t count = 0;
    for (auto _ : state) {
        count = 0;
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) {
                const int8_t *plane = &f.t.data[k][f.t.index(k, a, 4, 0, 0)];
                count += count_reaching(plane, f.t.cells(k), threshold);
            }
        benchmark::DoNotOptimize(count);
    }
    state.counters["cells_above"] = static_cast<double>(count);
}

void BM_float_decoder(benchmark::State &state, int frame) {
    DecoderFrame &f = frames()[static_cast<size_t>(frame)];
    results_test::FloatDecoder decoder;
    const auto ptrs = f.t.pointers();
    size_t found = 0;
    for (auto _ : state) {
        auto r = decoder.decode(ptrs, 640, 480, f.t.attrs, results_test::kFrameClasses);
        found = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["detections"] = static_cast<double>(found);
}

bool same(const std::vector<__detect_result_t> &a, const std::vector<__detect_result_t> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].class_id != b[i].class_id || a[i].score != b[i].score || a[i].left != b[i].left ||
            a[i].top != b[i].top || a[i].right != b[i].right || a[i].bottom != b[i].bottom)
            return false;
    return true;
}

// The baseline is only a baseline if it decodes the same detections.
bool float_decoder_agrees() {
    num_labels = results_test::kFrameClasses;
    results_test::FloatDecoder decoder;
    bool ok = true;
    for (DecoderFrame &f : frames()) {
        const auto got = post_process(f.t.pointers(), 640, 480, f.t.attrs);
        const auto want = decoder.decode(f.t.pointers(), 640, 480, f.t.attrs, results_test::kFrameClasses);
        if (want.empty() || !same(got, want)) {
            std::fprintf(stderr, "float decoder and post_process differ on the frame '%s' (%zu and %zu detections)\n",
                         f.name.c_str(), want.size(), got.size());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (!float_decoder_agrees()) return 1;
    for (size_t i = 0; i < frames().size(); ++i) {
        const std::string &name = frames()[i].name;
        const int frame = static_cast<int>(i);
        benchmark::RegisterBenchmark(("BM_post_process/" + name).c_str(), BM_post_process, frame);
        benchmark::RegisterBenchmark(("BM_bare_objectness_scan/" + name).c_str(), BM_bare_objectness_scan, frame);
        benchmark::RegisterBenchmark(("BM_float_decoder/" + name).c_str(), BM_float_decoder, frame);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
