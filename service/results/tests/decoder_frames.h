// SPDX-License-Identifier: MIT
// Test and benchmark helper: 80-class 640 x 480 YOLOv5 frames from sparse to
// crowded, the inputs on which post_process is measured and compared with
// the float decoder.
//   objects:     ten objects, each lighting its centre cell and four
//                neighbours (about 50 candidates) on a background at the
//                minimum objectness, the decoder's best case;
//   scattered_N: N cells at random places above the threshold (objectness
//                and class score 0.5 .. 1.0, random class and box) on a
//                background whose objectness is noise just below it;
//   every_cell:  all 18 900 cells above the threshold.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "yolo_tensors.h"

namespace results_test {

constexpr int kFrameClasses = 80;
constexpr int32_t kFrameZp = -128;
constexpr float kFrameScale = 1.0f / 255;
constexpr int kAnchorCells = 3 * (80 * 60 + 40 * 30 + 20 * 15);  // 18 900

struct DecoderFrame {
    std::string name;
    YoloTensors t;
    int candidates = 0;  // cells written above the threshold
};

// Every byte low noise (values below 0.16), objectness as given.
inline YoloTensors noise_tensors(unsigned seed, int objectness_low, int objectness_span) {
    YoloTensors t = make_tensors(640, 480, kFrameClasses, kFrameZp, kFrameScale);
    std::mt19937 rng(seed);
    for (auto &d : t.data)
        for (int8_t &b : d) b = static_cast<int8_t>(-128 + rng() % 40);
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < t.height / kStrides[k]; ++i)
                for (int j = 0; j < t.grid_w(k); ++j)
                    t.at(k, a, 4, i, j) = static_cast<int8_t>(objectness_low + rng() % objectness_span);
    return t;
}

inline DecoderFrame objects_frame() {
    DecoderFrame f{"objects", noise_tensors(7, -128, 1), 0};
    YoloTensors &t = f.t;
    for (int obj = 0; obj < 10; ++obj) {
        const int k = obj % 2, a = obj % 3, cls = (obj * 7) % kFrameClasses;
        const int row = 3 + (obj * 5) % (t.height / kStrides[k] - 6);
        const int col = 3 + (obj * 11) % (t.grid_w(k) - 6);
        const int8_t box[4] = {t.q(k, 0.5f), t.q(k, 0.5f), t.q(k, 0.6f), t.q(k, 0.6f)};
        const int around[5][2] = {{0, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 0}};
        for (auto &d : around) {
            const bool centre = d[0] == 0 && d[1] == 0;
            put_cell(t, k, a, row + d[0], col + d[1], box, t.q(k, centre ? 0.9f : 0.8f), cls, t.q(k, 0.85f));
            ++f.candidates;
        }
    }
    return f;
}

// count cells (at most kAnchorCells) chosen at random among all anchor cells.
inline DecoderFrame scattered_frame(int count, unsigned seed) {
    // objectness noise up to 0.24, just below the threshold
    DecoderFrame f{count >= kAnchorCells ? "every_cell" : "scattered_" + std::to_string(count),
                   noise_tensors(seed, -128, 62), 0};
    YoloTensors &t = f.t;
    std::vector<int> order(kAnchorCells);
    for (int i = 0; i < kAnchorCells; ++i) order[i] = i;
    std::mt19937 rng(seed + 1);
    std::shuffle(order.begin(), order.end(), rng);
    if (count > kAnchorCells) count = kAnchorCells;
    auto uniform = [&](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() % 1000) / 999.0f; };
    for (int n = 0; n < count; ++n) {
        int cell = order[n], k = 0;
        while (cell >= 3 * t.cells(k)) cell -= 3 * t.cells(k++);
        const int a = cell / t.cells(k), row = cell % t.cells(k) / t.grid_w(k), col = cell % t.grid_w(k);
        const int8_t box[4] = {t.q(k, uniform(0.2f, 0.8f)), t.q(k, uniform(0.2f, 0.8f)), t.q(k, uniform(0.3f, 0.7f)),
                               t.q(k, uniform(0.3f, 0.7f))};
        put_cell(t, k, a, row, col, box, t.q(k, uniform(0.5f, 1.0f)), static_cast<int>(rng() % kFrameClasses),
                 t.q(k, uniform(0.6f, 1.0f)));
        ++f.candidates;
    }
    return f;
}

inline std::vector<DecoderFrame> decoder_frames() {
    std::vector<DecoderFrame> frames;
    frames.push_back(objects_frame());
    frames.push_back(scattered_frame(50, 11));
    frames.push_back(scattered_frame(1000, 12));
    frames.push_back(scattered_frame(10000, 13));
    frames.push_back(scattered_frame(kAnchorCells, 14));
    return frames;
}

}  // namespace results_test
