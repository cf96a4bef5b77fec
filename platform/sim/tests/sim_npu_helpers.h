// SPDX-License-Identifier: MIT
// Shared pieces of the NPU and accelerator tests: a model loaded and bound
// the way the service does it, RGB pictures, an NV12 encoder and a plain
// reference YOLOv5 decoder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_file.h"
#include "rknn_api.h"

namespace npu_test {

// A fresh temporary directory, removed with its files at the end.
struct TempDir {
    // Gives the NPU tests a temporary directory, a model with its memories bound, test pictures
    // and an independent decoder to compare results with. A picture is drawn in RGB and can be
    // turned into NV12; a model's input is written through input_bytes, and after a run
    // reference_decode reads the bound output memories and returns boxes. LoadedModel owns its
    // context and memories, so pointers taken from it end with it.
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/sim_npu_XXXXXX";
        // mkdtemp fills in the X characters in place and returns the same array, so the array must
        // be writable and the path is copied before it goes out of scope.
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// A model loaded, queried and bound as the service's set-up does.
struct LoadedModel {
    rknn_context ctx = 0;
    rknn_tensor_attr input{};
    std::vector<rknn_tensor_attr> outputs;  // native records
    rknn_tensor_mem *in_mem = nullptr;
    std::vector<rknn_tensor_mem *> out_mems;

    // as_uint8: feed the input as uint8 (the service's choice); otherwise
    // keep the type the model declares.
    explicit LoadedModel(const std::string &path, bool as_uint8 = true) {
        // A failed load is reported but cannot stop the test from a constructor. The context then
        // stays 0, and the destructor uses that to skip its releases.
        if (rknn_init(&ctx, const_cast<char *>(path.c_str()), 0, 0, nullptr) != 0) {
            ADD_FAILURE() << "rknn_init " << path;
            return;
        }
        rknn_input_output_num num{};
        EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), 0);
        // The index is an input to the query: it selects the tensor whose record is filled in.
        input.index = 0;
        EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &input, sizeof input), 0);
        outputs.resize(num.n_output);
        for (uint32_t i = 0; i < num.n_output; ++i) {
            outputs[i].index = i;
            EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &outputs[i], sizeof outputs[i]), 0);
        }
        // The type is changed after the query and before binding, so the record handed to
        // rknn_set_io_mem describes the bytes the test will write, not the type the model
        // declares.
        if (as_uint8) input.type = RKNN_TENSOR_UINT8;
        input.fmt = RKNN_TENSOR_NHWC;
        // Memories are sized with the stride, since padded rows or channel groups can need more
        // bytes than the elements alone.
        in_mem = rknn_create_mem(ctx, input.size_with_stride);
        for (auto &a : outputs) out_mems.push_back(rknn_create_mem(ctx, a.size_with_stride));
        EXPECT_EQ(rknn_set_io_mem(ctx, in_mem, &input), 0);
        for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(rknn_set_io_mem(ctx, out_mems[i], &outputs[i]), 0);
    }
    ~LoadedModel() {
        if (!ctx) return;
        // Memories are released before their context, as they can no longer be released through it
        // once it is destroyed.
        rknn_destroy_mem(ctx, in_mem);
        for (auto *m : out_mems) rknn_destroy_mem(ctx, m);
        rknn_destroy(ctx);
    }
    uint8_t *input_bytes() const { return static_cast<uint8_t *>(in_mem->virt_addr); }
    const int8_t *output(size_t k) const { return static_cast<const int8_t *>(out_mems[k]->virt_addr); }
};

struct Rgb {
    uint8_t r, g, b;
};

// A packed RGB picture.
struct Picture {
    int width, height;
    std::vector<uint8_t> px;
    // px must have its full size before rect writes the fill colour into it.
    Picture(int w, int h, Rgb fill) : width(w), height(h), px(static_cast<size_t>(w) * h * 3) {
        rect(0, 0, w, h, fill);
    }
    // The rectangle is clipped to the picture, so it may lie partly or wholly outside. For example
    // x = -2 with w = 5 paints columns 0 to 2.
    void rect(int x, int y, int w, int h, Rgb c) {
        for (int yy = std::max(y, 0); yy < std::min(y + h, height); ++yy)
            for (int xx = std::max(x, 0); xx < std::min(x + w, width); ++xx) {
                uint8_t *p = &px[(static_cast<size_t>(yy) * width + xx) * 3];
                p[0] = c.r, p[1] = c.g, p[2] = c.b;
            }
    }
    const uint8_t *at(int x, int y) const { return &px[(static_cast<size_t>(y) * width + x) * 3]; }
};

// BT.601 limited-range NV12 of a picture (even sizes), chroma averaged
// over each 2 x 2 block.
inline std::vector<uint8_t> to_nv12(const Picture &p) {
    auto clamp = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v)))); };
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * 3 / 2);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const uint8_t *c = p.at(x, y);
            // White gives 16 + 0.859 * 255 = 235 after rounding and black gives 16, the ends of
            // the limited luma range.
            out[static_cast<size_t>(y) * p.width + x] = clamp(16 + 0.257 * c[0] + 0.504 * c[1] + 0.098 * c[2]);
        }
    uint8_t *uv = out.data() + static_cast<size_t>(p.width) * p.height;
    for (int y = 0; y < p.height; y += 2)
        for (int x = 0; x < p.width; x += 2) {
            double r = 0, g = 0, b = 0;
            for (int k = 0; k < 4; ++k) {
                // k walks the block as (0,0), (1,0), (0,1), (1,1). With an odd width or height the
                // last block would read outside the picture.
                const uint8_t *c = p.at(x + k % 2, y + k / 2);
                r += c[0] / 4.0, g += c[1] / 4.0, b += c[2] / 4.0;
            }
            // U comes before V in each pair. Pure red gives U = 90 and V = 240.
            uv[(y / 2) * p.width + x] = clamp(128 - 0.148 * r - 0.291 * g + 0.439 * b);
            uv[(y / 2) * p.width + x + 1] = clamp(128 + 0.439 * r - 0.368 * g - 0.071 * b);
        }
    return out;
}

struct Box {
    int cls, left, top, right, bottom;
    float prob;
};

// Decodes the three native outputs as the service's decoder does (no
// suppression: the detector writes one cell per object).
inline std::vector<Box> reference_decode(const LoadedModel &m, int width, int height, int classes) {
    // Width and height pairs in pixels, three pairs for each output, from the finest grid to the
    // coarsest.
    static const int anchors[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
    std::vector<Box> boxes;
    for (int k = 0; k < 3; ++k) {
        const rknn_tensor_attr &a = m.outputs[k];
        // The cell size is 8, 16 or 32 pixels, so a 640 x 480 input has grids of 80 x 60, 40 x 30
        // and 20 x 15.
        int s = 8 << k, gw = width / s, gh = height / s, c2 = static_cast<int>(a.dims[4]);
        const int8_t *out = m.output(k);
        // Channels are stored in groups of c2, each group a full grid. With c2 = 16, channel 20 is
        // in group 1 at place 4 of its cell.
        auto q = [&](int ch, int i, int j) { return out[((ch / c2) * gh * gw + i * gw + j) * c2 + ch % c2]; };
        auto deq = [&](int8_t v) { return (static_cast<float>(v) - static_cast<float>(a.zp)) * a.scale; };
        // The result stays within 0 to limit - 1, so a box edge is always a valid pixel position.
        auto clamp = [](float v, int limit) { return v <= 0 ? 0 : static_cast<int>(std::min(v, limit - 1.0f)); };
        for (int an = 0; an < 3; ++an)
            for (int i = 0; i < gh; ++i)
                for (int j = 0; j < gw; ++j) {
                    // Each anchor has x, y, w, h, objectness and then the class scores. With 6
                    // classes that is 11 channels, so the second anchor starts at channel 11.
                    int base = an * (classes + 5), best = 0;
                    for (int c = 1; c < classes; ++c)
                        if (q(base + 5 + c, i, j) > q(base + 5 + best, i, j)) best = c;
                    float prob = deq(q(base + 4, i, j)) * deq(q(base + 5 + best, i, j));
                    if (prob <= 0.25f) continue;
                    // A stored value of 0.5 gives the anchor's own size, and 1.0 gives four times
                    // that.
                    float w = anchors[(k * 3 + an) * 2] * std::pow(2 * deq(q(base + 2, i, j)), 2.0f);
                    float h = anchors[(k * 3 + an) * 2 + 1] * std::pow(2 * deq(q(base + 3, i, j)), 2.0f);
                    // The value 0.5 puts the centre in the middle of the cell. In column 10 with
                    // 8-pixel cells that is (10 + 1 - 0.5) * 8 = 84, and half the width is taken
                    // off to get the left edge.
                    float x = (j + 2 * deq(q(base, i, j)) - 0.5f) * s - w / 2;
                    float y = (i + 2 * deq(q(base + 1, i, j)) - 0.5f) * s - h / 2;
                    boxes.push_back({best, clamp(x, width), clamp(y, height), clamp(x + w, width),
                                     clamp(y + h, height), prob});
                }
    }
    return boxes;
}

}  // namespace npu_test
