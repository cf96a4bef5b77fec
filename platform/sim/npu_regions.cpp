// SPDX-License-Identifier: MIT
#include "npu_regions.h"

#include <algorithm>

#include "sim_palette.h"

namespace sim {
namespace {

// Turns a picture into coloured rectangles in three passes over one shared RegionScratch. The
// picture is sampled at one pixel per grid cell, touching cells of equal colour are joined by
// flood fill, and each region's cell box is then walked outwards pixel by pixel to its real edges.
// The passes must run in that order, because the edge walk relies on the region numbers the fill
// left behind. Cells are numbered row by row, so cell c lies at column c % w and row c / w.
struct Grid {
    uint32_t w, h, step;
    // Samples the middle of the cell, clamped for a last cell that is cut off: at width 641 and
    // step 4, cell 160 would sample x = 642 and uses 640 instead.
    uint32_t x_of(uint32_t gx, uint32_t width) const { return std::min(gx * step + step / 2, width - 1); }
    uint32_t y_of(uint32_t gy, uint32_t height) const { return std::min(gy * step + step / 2, height - 1); }
};

struct CellBox {
    uint32_t x0, y0, x1, y1;
};

void label_cells(const RgbView &v, const Grid &g, RegionScratch *s) {
    size_t cells = static_cast<size_t>(g.w) * g.h;
    s->labels.resize(cells);
    // The value -1 doubles as the "not visited" mark, so it has to be reset for each picture,
    // while labels and queue are simply overwritten.
    s->region.assign(cells, -1);
    s->queue.resize(cells);
    for (uint32_t gy = 0; gy < g.h; ++gy) {
        uint32_t y = g.y_of(gy, v.height);
        for (uint32_t gx = 0; gx < g.w; ++gx)
            s->labels[gy * g.w + gx] = static_cast<int8_t>(view_palette_index(v, g.x_of(gx, v.width), y));
    }
}

// Flood-fills the region of cell `start` with number id; gives its cell box.
CellBox fill_region(const Grid &g, RegionScratch *s, size_t start, int32_t id) {
    int8_t label = s->labels[start];
    size_t head = 0, tail = 0;
    s->queue[tail++] = static_cast<int32_t>(start);
    s->region[start] = id;
    // The box starts inside out, so the first cell taken from the queue sets all four sides.
    CellBox box{g.w, g.h, 0, 0};
    while (head < tail) {
        size_t c = static_cast<size_t>(s->queue[head++]);
        uint32_t gx = static_cast<uint32_t>(c % g.w), gy = static_cast<uint32_t>(c / g.w);
        box.x0 = std::min(box.x0, gx), box.x1 = std::max(box.x1, gx);
        box.y0 = std::min(box.y0, gy), box.y1 = std::max(box.y1, gy);
        // At the grid's border the missing neighbour is replaced by c itself, which already
        // carries id and so is passed over below.
        const size_t next[4] = {gx > 0 ? c - 1 : c, gx + 1 < g.w ? c + 1 : c, gy > 0 ? c - g.w : c,
                                gy + 1 < g.h ? c + g.w : c};
        for (size_t n : next) {
            if (s->region[n] != -1 || s->labels[n] != label) continue;
            // Cells are marked when queued, not when taken out, so each enters at most once and
            // the queue never needs more than one slot per cell.
            s->region[n] = id;
            s->queue[tail++] = static_cast<int32_t>(n);
        }
    }
    return box;
}

// Moves from a sample inside the region towards `dir` while the pixels keep
// the colour, at most one grid step: the next sample was outside.
int walk_edge(const RgbView &v, int k, int x, int y, int dx, int dy, uint32_t step) {
    for (uint32_t n = 0; n < step; ++n) {
        int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= static_cast<int>(v.width) || ny >= static_cast<int>(v.height)) break;
        if (view_palette_index(v, static_cast<uint32_t>(nx), static_cast<uint32_t>(ny)) != k) break;
        x = nx, y = ny;
    }
    return dx ? x : y;
}

PaletteRect refine(const RgbView &v, const Grid &g, const RegionScratch &s, const CellBox &b, int32_t id, int k) {
    PaletteRect r{k, static_cast<int>(v.width), static_cast<int>(v.height), -1, -1};
    for (uint32_t gy = b.y0; gy <= b.y1; ++gy) {
        int y = static_cast<int>(g.y_of(gy, v.height));
        // The box may also cover cells of other regions, so only cells numbered id start a walk.
        // The farthest result over all rows wins, which makes the rectangle enclose a region with
        // a ragged edge.
        if (s.region[gy * g.w + b.x0] == id)
            r.left = std::min(r.left, walk_edge(v, k, static_cast<int>(g.x_of(b.x0, v.width)), y, -1, 0, g.step));
        if (s.region[gy * g.w + b.x1] == id)
            r.right = std::max(r.right, walk_edge(v, k, static_cast<int>(g.x_of(b.x1, v.width)), y, 1, 0, g.step));
    }
    for (uint32_t gx = b.x0; gx <= b.x1; ++gx) {
        int x = static_cast<int>(g.x_of(gx, v.width));
        if (s.region[b.y0 * g.w + gx] == id)
            r.top = std::min(r.top, walk_edge(v, k, x, static_cast<int>(g.y_of(b.y0, v.height)), 0, -1, g.step));
        if (s.region[b.y1 * g.w + gx] == id)
            r.bottom = std::max(r.bottom, walk_edge(v, k, x, static_cast<int>(g.y_of(b.y1, v.height)), 0, 1, g.step));
    }
    return r;
}

}  // namespace

int view_palette_index(const RgbView &v, uint32_t x, uint32_t y) {
    const uint8_t *p = v.data + y * v.row_bytes + static_cast<size_t>(x) * v.pixel_bytes;
    // Flipping the top bit undoes the int8 offset: the stored byte 0x80 (-128) becomes 0 and 0x7f
    // (127) becomes 255.
    uint8_t flip = v.flip_sign ? 0x80 : 0;
    if (v.pixel_bytes < 3) {
        uint8_t grey = p[0] ^ flip;
        return palette_match(grey, grey, grey);
    }
    return palette_match(p[0] ^ flip, p[1] ^ flip, p[2] ^ flip);
}

void find_palette_rects(const RgbView &v, RegionScratch *s, std::vector<PaletteRect> *rects) {
    rects->clear();
    if (v.width == 0 || v.height == 0) return;
    Grid g{(v.width + kRegionGridStep - 1) / kRegionGridStep, (v.height + kRegionGridStep - 1) / kRegionGridStep,
           kRegionGridStep};
    label_cells(v, g, s);
    int32_t next_id = 0;
    size_t cells = static_cast<size_t>(g.w) * g.h;
    // The limit counts rectangles kept, so dropped specks do not use it up. Scanning ends as soon
    // as the list is full.
    for (size_t c = 0; c < cells && rects->size() < kMaxRegions; ++c) {
        if (s->labels[c] < 0 || s->region[c] != -1) continue;
        int32_t id = next_id++;
        CellBox box = fill_region(g, s, c, id);
        if (box.x1 == box.x0 || box.y1 == box.y0) continue;  // a speck or a line of edge pixels
        rects->push_back(refine(v, g, *s, box, id, s->labels[c]));
    }
}

}  // namespace sim
