// The YOLOv5 decoder on 80-class 640 x 480 frames from sparse to crowded
// (ten objects; 50, 1 000 and 10 000 scattered candidates; every cell),
// beside two baselines on each: a bare scan of the 18 900 objectness bytes,
// and the float decoder a user would write (results/tests/float_decoder.h).
// Before anything is measured, the float decoder must give exactly the
// detections of post_process on every frame; the program fails otherwise.
// Targets: post_process at most 2x the bare scan on the sparse frame, at
// least 50x faster than the float decoder there and 5x on the crowded ones.
#include <benchmark/benchmark.h>

#include <cstdio>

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
                const int cells = f.t.cells(k);
                for (int c = 0; c < cells; ++c) count += plane[c] >= threshold;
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
