// The YOLOv5 decoder on an 80-class 640 x 480 frame with ten objects (about
// fifty cells above the objectness threshold), beside two baselines: a bare
// scan of the 18 900 objectness bytes, and a straightforward decoder that
// dequantises every value of every cell before testing it.
#include <benchmark/benchmark.h>

#include <random>

#include "../service/results/tests/yolo_tensors.h"
#include "globals.h"
#include "post_process.h"

namespace {

constexpr int kClasses = 80;
constexpr int32_t kZp = -128;
constexpr float kScale = 1.0f / 255;

// Background: objectness at the minimum, class and box bytes low noise.
// Each object lights its centre cell and some neighbours on two outputs.
results_test::YoloTensors make_frame(int *cells_above) {
    auto t = results_test::make_tensors(640, 480, kClasses, kZp, kScale);
    std::mt19937 rng(7);
    for (auto &d : t.data)
        for (int8_t &b : d) b = static_cast<int8_t>(-128 + rng() % 40);
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < t.height / results_test::kStrides[k]; ++i)
                for (int j = 0; j < t.grid_w(k); ++j) t.at(k, a, 4, i, j) = -128;
    *cells_above = 0;
    for (int obj = 0; obj < 10; ++obj) {
        const int k = obj % 2, a = obj % 3, cls = (obj * 7) % kClasses;
        const int row = 3 + (obj * 5) % (t.height / results_test::kStrides[k] - 6);
        const int col = 3 + (obj * 11) % (t.grid_w(k) - 6);
        const int8_t box[4] = {t.q(k, 0.5f), t.q(k, 0.5f), t.q(k, 0.6f), t.q(k, 0.6f)};
        const int around[5][2] = {{0, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 0}};
        for (auto &d : around) {
            results_test::put_cell(t, k, a, row + d[0], col + d[1], box, t.q(k, 0.9f - 0.1f * (d[0] != 0 || d[1] != 0)),
                                   cls, t.q(k, 0.85f));
            ++*cells_above;
        }
    }
    num_labels = kClasses;
    return t;
}

void BM_post_process(benchmark::State &state) {
    int above = 0;
    auto t = make_frame(&above);
    const auto ptrs = t.pointers();
    size_t found = 0;
    for (auto _ : state) {
        auto r = post_process(ptrs, 640, 480, t.attrs);
        found = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["cells_above"] = above;
    state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_post_process);

// Baseline: one comparison per objectness byte, nothing else.
void BM_bare_objectness_scan(benchmark::State &state) {
    int above = 0;
    auto t = make_frame(&above);
    const int8_t threshold = static_cast<int8_t>(0.25f / kScale + kZp);
    size_t count = 0;
    for (auto _ : state) {
        count = 0;
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) {
                const int8_t *plane = &t.data[k][t.index(k, a, 4, 0, 0)];
                const int cells = t.cells(k);
                for (int c = 0; c < cells; ++c) count += plane[c] >= threshold;
            }
        benchmark::DoNotOptimize(count);
    }
    state.counters["cells_above"] = static_cast<double>(count);
}
BENCHMARK(BM_bare_objectness_scan);

// Baseline: every value of every cell dequantised in floating point, the
// class maximum taken on the floats, then the same ranking.
std::vector<__detect_result_t> float_decoder(const results_test::YoloTensors &t) {
    std::vector<float> boxes, probs;
    std::vector<int> classes;
    std::vector<float> cls(kClasses);
    for (int k = 0; k < 3; ++k) {
        const int s = results_test::kStrides[k], gw = t.grid_w(k), gh = t.height / s, L = t.cells(k);
        const float zp = static_cast<float>(t.attrs[k].zp), scale = t.attrs[k].scale;
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < gh; ++i)
                for (int j = 0; j < gw; ++j) {
                    const int8_t *p = &t.data[k][t.index(k, a, 0, i, j)];
                    float v[5];
                    for (int c = 0; c < 5; ++c) v[c] = (static_cast<float>(p[c * L]) - zp) * scale;
                    for (int c = 0; c < kClasses; ++c) cls[c] = (static_cast<float>(p[(5 + c) * L]) - zp) * scale;
                    int best = 0;
                    for (int c = 1; c < kClasses; ++c)
                        if (cls[c] > cls[best]) best = c;
                    const float prob = v[4] * cls[best];
                    if (!(prob > 0.25f)) continue;
                    const float w = yolo_anchors[2 * (3 * k + a)] * (2 * v[2]) * (2 * v[2]);
                    const float h = yolo_anchors[2 * (3 * k + a) + 1] * (2 * v[3]) * (2 * v[3]);
                    const float cx = (j + 2 * v[0] - 0.5f) * s, cy = (i + 2 * v[1] - 0.5f) * s;
                    boxes.insert(boxes.end(), {cx - w / 2, cy - h / 2, w, h});
                    probs.push_back(prob);
                    classes.push_back(best);
                }
    }
    const int n = static_cast<int>(probs.size());
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    sort_by_score(probs, 0, n - 1, order);
    suppress_overlaps(n, boxes, classes, order);
    std::vector<__detect_result_t> r;
    for (int p = 0; p < n && r.size() < 8; ++p)
        if (order[p] != -1) r.push_back({classes[order[p]], static_cast<int>(probs[p] * 255), 0, 0, 0, 0});
    return r;
}

void BM_float_decoder(benchmark::State &state) {
    int above = 0;
    auto t = make_frame(&above);
    size_t found = 0;
    for (auto _ : state) {
        auto r = float_decoder(t);
        found = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_float_decoder);

}  // namespace
