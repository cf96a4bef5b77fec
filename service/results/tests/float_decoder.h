// SPDX-License-Identifier: MIT
// Test and benchmark helper: the YOLOv5 decoder as a user would write it in
// floating point, the baseline that post_process is measured against and
// must agree with. It dequantises every value of every output into floats
// first, then takes each cell whose objectness is above the threshold, the
// class maximum on the floats, the confidence objectness x class score, the
// box; ranks the candidates, suppresses overlaps over the whole list and
// keeps the first eight, clamped to the input. No activation is applied: the
// model's outputs are probabilities already (as post_process takes them).
#pragma once

#include <cstdint>
#include <vector>

#include "detect_result.h"
#include "globals.h"
#include "post_process.h"
#include "rknn_api.h"

namespace results_test {

class FloatDecoder {
  public:
    // Same arguments and result as post_process, with the class count given.
    std::vector<__detect_result_t> decode(const std::vector<int8_t *> &outputs, int width, int height,
                                          const std::vector<rknn_tensor_attr> &attrs, int classes) {
        static constexpr int kStrides[3] = {8, 16, 32};
        boxes_.clear();
        probs_.clear();
        classes_.clear();
        if (attrs.size() != 3 || outputs.size() < 3 || classes < 1) return {};
        for (int k = 0; k < 3; ++k) {
            const int s = kStrides[k], gw = width / s, gh = height / s, cells = gw * gh;
            const size_t n = 3 * static_cast<size_t>(classes + 5) * cells;
            if (n > attrs[k].n_elems) return {};
            dequantise(outputs[k], n, static_cast<float>(attrs[k].zp), attrs[k].scale, &values_);
            for (int a = 0; a < 3; ++a) {
                const float *block = &values_[static_cast<size_t>(a) * (classes + 5) * cells];
                for (int cell = 0; cell < cells; ++cell) {
                    const float objectness = block[4 * cells + cell];
                    if (!(objectness > kThreshold)) continue;
                    int best = 0;
                    for (int c = 1; c < classes; ++c)
                        if (block[(5 + c) * cells + cell] > block[(5 + best) * cells + cell]) best = c;
                    const float prob = objectness * block[(5 + best) * cells + cell];
                    if (!(prob > kThreshold)) continue;
                    const float tx = block[cell], ty = block[cells + cell];
                    const float tw = 2.0f * block[2 * cells + cell], th = 2.0f * block[3 * cells + cell];
                    const float w = static_cast<float>(yolo_anchors[2 * (3 * k + a)]) * (tw * tw);
                    const float h = static_cast<float>(yolo_anchors[2 * (3 * k + a) + 1]) * (th * th);
                    const float cx = (static_cast<float>(cell % gw) + (2.0f * tx - 0.5f)) * static_cast<float>(s);
                    const float cy = (static_cast<float>(cell / gw) + (2.0f * ty - 0.5f)) * static_cast<float>(s);
                    boxes_.insert(boxes_.end(), {cx - w * 0.5f, cy - h * 0.5f, w, h});
                    probs_.push_back(prob);
                    classes_.push_back(best);
                }
            }
        }
        const int count = static_cast<int>(probs_.size());
        std::vector<int> order(count);
        for (int i = 0; i < count; ++i) order[i] = i;
        sort_by_score(probs_, 0, count - 1, order);
        suppress_overlaps(count, boxes_, classes_, order);
        std::vector<__detect_result_t> out;
        for (int p = 0; p < count && out.size() < 8; ++p) {
            const int m = order[p];
            if (m == -1) continue;
            const float *b = &boxes_[4 * static_cast<size_t>(m)];
            const float score = probs_[p] * 255.0f;
            out.push_back({classes_[m], score >= 255.0f ? 255 : static_cast<int32_t>(score), clamp(b[0], width),
                           clamp(b[1], height), clamp(b[0] + b[2], width), clamp(b[1] + b[3], height)});
        }
        return out;
    }

  private:
    static constexpr float kThreshold = 0.25f;

    static void dequantise(const int8_t *q, size_t n, float zp, float scale, std::vector<float> *out) {
        out->resize(n);
        float *v = out->data();
        for (size_t i = 0; i < n; ++i) v[i] = (static_cast<float>(q[i]) - zp) * scale;
    }
    static int32_t clamp(float v, int limit) {
        if (!(v > 0.0f)) return 0;
        if (v >= static_cast<float>(limit - 1)) return limit - 1;
        return static_cast<int32_t>(v);
    }

    std::vector<float> values_;  // one output, dequantised
    std::vector<float> boxes_, probs_;
    std::vector<int> classes_;
};

}  // namespace results_test
