// SPDX-License-Identifier: MIT
// Test and benchmark helper: the three channel-major int8 outputs of a
// YOLOv5 model of width x height input and `classes` classes, every byte
// preset to `fill`, and their attribute records (n_elems = buffer size).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rknn_api.h"

namespace results_test {

constexpr int kStrides[3] = {8, 16, 32};

struct YoloTensors {
    int width = 640, height = 480, classes = 80;
    std::vector<std::vector<int8_t>> data;
    std::vector<rknn_tensor_attr> attrs;

    int grid_w(int k) const { return width / kStrides[k]; }
    int cells(int k) const { return grid_w(k) * (height / kStrides[k]); }
    size_t index(int k, int anchor, int channel, int row, int col) const {
        return (static_cast<size_t>(anchor) * (classes + 5) + channel) * cells(k) +
               static_cast<size_t>(row) * grid_w(k) + col;
    }
    int8_t &at(int k, int anchor, int channel, int row, int col) {
        return data[k][index(k, anchor, channel, row, col)];
    }
    // The quantised byte of value v in output k.
    int8_t q(int k, float v) const {
        const long r = std::lround(v / attrs[k].scale) + attrs[k].zp;
        return static_cast<int8_t>(r < -128 ? -128 : r > 127 ? 127 : r);
    }
    std::vector<int8_t *> pointers() {
        std::vector<int8_t *> p;
        for (auto &d : data) p.push_back(d.data());
        return p;
    }
};

inline YoloTensors make_tensors(int width, int height, int classes, int32_t zp, float scale, int8_t fill = -128) {
    YoloTensors t;
    t.width = width;
    t.height = height;
    t.classes = classes;
    for (int k = 0; k < 3; ++k) {
        const size_t n = 3 * static_cast<size_t>(classes + 5) * t.cells(k);
        t.data.emplace_back(n, fill);
        rknn_tensor_attr a;
        std::memset(&a, 0, sizeof a);
        a.index = k;
        a.n_elems = a.size = static_cast<uint32_t>(n);
        a.zp = zp;
        a.scale = scale;
        t.attrs.push_back(a);
    }
    return t;
}

// Writes one cell of output k, anchor a: the four box bytes, the objectness
// byte and the byte of one class (the other class bytes keep their value).
inline void put_cell(YoloTensors &t, int k, int a, int row, int col, const int8_t box[4], int8_t objectness,
                     int class_id, int8_t class_byte) {
    for (int c = 0; c < 4; ++c) t.at(k, a, c, row, col) = box[c];
    t.at(k, a, 4, row, col) = objectness;
    t.at(k, a, 5 + class_id, row, col) = class_byte;
}

}  // namespace results_test
