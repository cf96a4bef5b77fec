// SPDX-License-Identifier: MIT
#include "npu_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "npu_tensors.h"

namespace sim {
namespace {

// Runs a detector backwards: for each rectangle it finds the output bytes that a YOLO-style
// decoder turns back into that rectangle, and writes them. For every scale and anchor, choose
// encodes the rectangle at the cell holding its centre, score decodes the rounded bytes again and
// measures the error, and the closest candidate wins. A table of used slots, shared by the
// rectangles of one call, keeps two of them from overwriting each other, so rectangles earlier in
// the list choose first.
struct Quant {
    int32_t zp;
    float scale;
    int8_t q(float v) const { return quantise(v, zp, scale); }
    float deq(int8_t v) const { return dequantise(v, zp, scale); }
};

// The decoder's clamp: 0 at or below 0, else min(v, limit - 1), truncated.
int clamp_edge(float v, uint32_t limit) {
    if (v <= 0.0f) return 0;
    // With limit 640, 12.7 gives 12 and 700.0 gives 639.
    float top = static_cast<float>(limit - 1);
    return static_cast<int>(v < top ? v : top);
}

// One way of writing a rectangle: output, anchor, cell and the four values.
struct Encoding {
    uint32_t output, anchor, row, col;
    int8_t t[4];  // tx, ty, tw, th
    int edge_error;
    float fine_error;
};

// Encodes one axis: offset within cell `cell` and size factor for `anchor`.
void encode_axis(const Quant &q, float centre, float size, uint32_t cell, uint32_t stride, int anchor, int8_t *t_off,
                 int8_t *t_size) {
    // The inverse of decode_axis before rounding. With stride 8 and cell 12, centre 100 gives
    // offset 0.5 and stores 0.5; size 40 on anchor 10 stores sqrt(4) * 0.5 = 1.
    float off = centre / static_cast<float>(stride) - static_cast<float>(cell);
    *t_off = q.q((off + 0.5f) * 0.5f);
    *t_size = q.q(std::sqrt(size / static_cast<float>(anchor)) * 0.5f);
}

// Decodes one axis as the service does: gives the start and the end.
void decode_axis(const Quant &q, int8_t t_off, int8_t t_size, uint32_t cell, uint32_t stride, int anchor,
                 float *start, float *end) {
    float off = 2.0f * q.deq(t_off) - 0.5f;
    float f = 2.0f * q.deq(t_size);
    float size = static_cast<float>(anchor) * f * f;
    float centre = (static_cast<float>(cell) + off) * static_cast<float>(stride);
    *start = centre - size * 0.5f;
    *end = *start + size;
}

void score(const SimModel &m, const Quant &q, const PaletteRect &r, Encoding *e) {
    uint32_t s = kDetectorStrides[e->output];
    // The anchors are a flat list of width and height pairs, three per output: output 1, anchor 2
    // reads entries 10 and 11.
    int aw = kYoloAnchors[(e->output * 3 + e->anchor) * 2], ah = kYoloAnchors[(e->output * 3 + e->anchor) * 2 + 1];
    float x0, x1, y0, y1;
    decode_axis(q, e->t[0], e->t[2], e->col, s, aw, &x0, &x1);
    decode_axis(q, e->t[1], e->t[3], e->row, s, ah, &y0, &y1);
    int dl = std::abs(clamp_edge(x0, m.width) - r.left), dr = std::abs(clamp_edge(x1, m.width) - r.right);
    int dt = std::abs(clamp_edge(y0, m.height) - r.top), db = std::abs(clamp_edge(y1, m.height) - r.bottom);
    // The worst edge in whole pixels, after the decoder's own clamp and truncation, so a box
    // running past the picture border is not penalised here.
    e->edge_error = std::max(std::max(dl, dr), std::max(dt, db));
    // Aim at the middle of each edge pixel so truncation lands on it.
    e->fine_error = std::fabs(x0 - (r.left + 0.5f)) + std::fabs(x1 - (r.right + 0.5f)) +
                    std::fabs(y0 - (r.top + 0.5f)) + std::fabs(y1 - (r.bottom + 0.5f));
}

bool better(const Encoding &a, const Encoding &b) {
    // The fine error only breaks ties between candidates with the same whole-pixel error.
    return a.edge_error != b.edge_error ? a.edge_error < b.edge_error : a.fine_error < b.fine_error;
}

size_t cell_flag(const SimModel &m, const Encoding &e) {
    size_t base = 0;
    // Skips the slots of the finer outputs. The sizes must match the total in
    // write_detector_outputs, or the index would run past the table.
    for (uint32_t k = 0; k < e.output; ++k) base += 3u * (m.width / kDetectorStrides[k]) * (m.height / kDetectorStrides[k]);
    uint32_t gw = m.width / kDetectorStrides[e.output], gh = m.height / kDetectorStrides[e.output];
    // On a grid 80 wide and 60 high, anchor 1, row 2, column 3 is (1 * 60 + 2) * 80 + 3 = 4963
    // past the base.
    return base + (static_cast<size_t>(e.anchor) * gh + e.row) * gw + e.col;
}

// The best free encoding of r; false when every candidate cell is taken.
bool choose(const SimModel &m, const Quant &q, const PaletteRect &r, const std::vector<uint8_t> &used, Encoding *best) {
    // The right and bottom edges are inclusive. Left 10 and right 19 give centre 15 and width 9,
    // so the box spans 10.5 to 19.5, the pixel middles that score aims at.
    float cx = (r.left + r.right + 1) * 0.5f, cy = (r.top + r.bottom + 1) * 0.5f;
    float w = static_cast<float>(r.right - r.left), h = static_cast<float>(r.bottom - r.top);
    bool found = false;
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t s = kDetectorStrides[k], gw = m.width / s, gh = m.height / s;
        if (gw == 0 || gh == 0) continue;
        // The limit matters when the side is no multiple of the stride: 100 pixels at stride 32
        // make 3 cells, and a centre at 98 would fall in a fourth.
        uint32_t col = std::min(static_cast<uint32_t>(cx / s), gw - 1), row = std::min(static_cast<uint32_t>(cy / s), gh - 1);
        for (uint32_t a = 0; a < 3; ++a) {
            Encoding e{k, a, row, col, {}, 0, 0.0f};
            encode_axis(q, cx, w, col, s, kYoloAnchors[(k * 3 + a) * 2], &e.t[0], &e.t[2]);
            encode_axis(q, cy, h, row, s, kYoloAnchors[(k * 3 + a) * 2 + 1], &e.t[1], &e.t[3]);
            if (used[cell_flag(m, e)]) continue;
            score(m, q, r, &e);
            if (!found || better(e, *best)) *best = e, found = true;
        }
    }
    return found;
}

void write_encoding(const SimModel &m, const Quant &q, const Encoding &e, int class_id, int8_t *out) {
    OutputShape shape = written_shape(m, e.output);
    // Each anchor has four box values, one objectness score and the class scores. With 6 classes
    // that is 11 channels, so anchor 2 starts at 22 and its class 3 is channel 30.
    uint32_t base = e.anchor * (m.classes + 5);
    for (uint32_t c = 0; c < 4; ++c) out[native_offset(shape, base + c, e.row, e.col)] = e.t[c];
    out[native_offset(shape, base + 4, e.row, e.col)] = q.q(1.0f);
    out[native_offset(shape, base + 5 + static_cast<uint32_t>(class_id), e.row, e.col)] = q.q(1.0f);
}

}  // namespace

void write_detector_outputs(const SimModel &m, const std::vector<PaletteRect> &rects, int8_t *const outputs[3],
                            std::vector<uint8_t> *used) {
    Quant q{m.zp, m.scale};
    size_t cells = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        cells += 3u * (m.width / kDetectorStrides[k]) * (m.height / kDetectorStrides[k]);
        // Sets every byte to -128, the lowest int8, so slots without a rectangle keep the lowest
        // score.
        if (outputs[k]) std::memset(outputs[k], 0x80, native_bytes(written_shape(m, k)));
    }
    used->assign(cells, 0);
    for (const PaletteRect &r : rects) {
        // A class id past the last would land in the next anchor's channels.
        if (r.class_id < 0 || static_cast<uint32_t>(r.class_id) >= m.classes) continue;
        Encoding e{};
        if (!choose(m, q, r, *used, &e)) continue;
        (*used)[cell_flag(m, e)] = 1;
        // The slot counts as used even when its output is not bound, so the placement of later
        // rectangles does not depend on which outputs are bound.
        if (outputs[e.output]) write_encoding(m, q, e, r.class_id, outputs[e.output]);
    }
}

}  // namespace sim
