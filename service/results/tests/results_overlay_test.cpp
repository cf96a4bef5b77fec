// SPDX-License-Identifier: MIT
// Box outlines on the overlay canvas: exact pixels, degenerate boxes, and no
// write outside the canvas the platform describes.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "overlay_draw.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;  // (x, y)

// A canvas with a band of sentinel pixels after its last row.
struct Canvas {
    uint32_t w, h;
    std::vector<uint16_t> px;
    // Must differ from both kBoxPixel and kClearPixel, or a stray write of that value into the
    // tail would go unseen.
    static constexpr uint16_t kSentinel = 0x1234;
    // Canvas and tail both start as sentinels, so a pixel that overlay_clear skips shows up too.
    // The tail's 4096 pixels are 12.8 rows of a canvas 320 wide; the check reaches no further.
    Canvas(uint32_t width, uint32_t height) : w(width), h(height), px(size_t(width) * height + 4096, kSentinel) {}
    Pixels set_pixels() const {
        Pixels s;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (px[size_t(y) * w + x] == kBoxPixel) s.insert({int(x), int(y)});
        return s;
    }
    bool tail_untouched() const {
        for (size_t i = size_t(w) * h; i < px.size(); ++i)
            if (px[i] != kSentinel) return false;
        return true;
    }
};

__detect_result_t box(int l, int t, int r, int b) { return {0, 200, l, t, r, b}; }

// Both ranges leave out their end, so the corner (r, b) is not set. Corner (l, t) lies on two
// edges and the set counts it once: box 316, 157, 346, 172 has 2 * 30 + 2 * 15 - 1 = 89 pixels.
Pixels outline(int l, int t, int r, int b) {
    Pixels s;
    for (int x = l; x < r; ++x) s.insert({x, t}), s.insert({x, b});
    for (int y = t; y < b; ++y) s.insert({l, y}), s.insert({r, y});
    return s;
}

TEST(Overlay, ClearZeroesExactlyTheCanvas) {
    Canvas c(640, 480);
    overlay_clear(c.px.data(), c.w, c.h);
    // ASSERT_EQ stops at the first wrong pixel; otherwise a broken clear could print 307200
    // failures.
    for (size_t i = 0; i < size_t(c.w) * c.h; ++i) ASSERT_EQ(c.px[i], kClearPixel) << i;
    EXPECT_TRUE(c.tail_untouched());
}

TEST(Overlay, TheWorkedBox) {
    Canvas c(640, 480);
    overlay_clear(c.px.data(), c.w, c.h);
    overlay_draw_boxes(c.px.data(), c.w, c.h, {box(316, 157, 346, 172)});
    const Pixels got = c.set_pixels();
    for (int x = 316; x <= 345; ++x) {
        EXPECT_TRUE(got.count({x, 157})) << x;
        EXPECT_TRUE(got.count({x, 172})) << x;
    }
    for (int y = 157; y <= 171; ++y) {
        EXPECT_TRUE(got.count({316, y})) << y;
        EXPECT_TRUE(got.count({346, y})) << y;
    }
    EXPECT_FALSE(got.count({346, 172}));
    EXPECT_EQ(got.size(), 89u);  // nothing else
}

// Rows run from left to right and columns from top to bottom, end excluded, so an edge with an
// empty or reversed range vanishes. box(20, 5, 10, 7) has no rows, but columns 20 and 10 at y 5
// and 6.
TEST(Overlay, DegenerateBoxesDrawOnlyTheEdgesAllowed) {
    const struct {
        const char *name;
        __detect_result_t b;
        Pixels expected;
    } cases[] = {
        {"left = right: the one column", box(100, 10, 100, 14), {{100, 10}, {100, 11}, {100, 12}, {100, 13}}},
        {"top = bottom: the one row", box(10, 50, 13, 50), {{10, 50}, {11, 50}, {12, 50}}},
        {"a point: nothing", box(7, 7, 7, 7), {}},
        {"right < left: only the columns", box(20, 5, 10, 7), {{20, 5}, {20, 6}, {10, 5}, {10, 6}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c(640, 480);
        overlay_clear(c.px.data(), c.w, c.h);
        overlay_draw_boxes(c.px.data(), c.w, c.h, {k.b});
        EXPECT_EQ(c.set_pixels(), k.expected);
    }
}

TEST(Overlay, SeveralBoxesInListOrder) {
    Canvas c(640, 480);
    overlay_clear(c.px.data(), c.w, c.h);
    overlay_draw_boxes(c.px.data(), c.w, c.h, {box(0, 0, 639, 479), box(10, 20, 110, 220)});
    Pixels expected = outline(0, 0, 639, 479);
    const Pixels second = outline(10, 20, 110, 220);
    expected.insert(second.begin(), second.end());
    EXPECT_EQ(c.set_pixels(), expected);
}

// A canvas smaller than the model input, and boxes beyond it on every side:
// only the parts inside are drawn, nothing past the last row is touched.
TEST(Overlay, ClipsToTheReportedCanvas) {
    Canvas c(320, 240);
    overlay_clear(c.px.data(), c.w, c.h);
    overlay_draw_boxes(c.px.data(), c.w, c.h, {box(300, 200, 639, 479), box(-5, -5, 3, 2)});
    Pixels expected;
    // Pixels are dropped one by one and the box is not clamped, so no false edge is expected at x
    // 319 or y 239. This box leaves 20 + 40 - 1 = 59 pixels, the next one 3 of its bottom row and
    // 2 of its right column.
    for (auto p : outline(300, 200, 639, 479))
        if (p.first < 320 && p.second < 240) expected.insert(p);
    for (auto p : outline(-5, -5, 3, 2))
        if (p.first >= 0 && p.second >= 0) expected.insert(p);
    EXPECT_EQ(c.set_pixels(), expected);
    EXPECT_TRUE(c.tail_untouched());

    // With no canvas the whole buffer is tail, so a pixel drawn at its start is caught.
    Canvas empty(0, 0);
    overlay_draw_boxes(empty.px.data(), 0, 0, {box(0, 0, 10, 10)});
    EXPECT_TRUE(empty.tail_untouched());
}

}  // namespace
