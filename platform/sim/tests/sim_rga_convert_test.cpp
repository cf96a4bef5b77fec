// SPDX-License-Identifier: MIT
// The simulated 2-D accelerator: NV12 to packed RGB by physical address,
// with scaling, its refusals, and the camera-to-detector road through it.
#include <gtest/gtest.h>

#include <cstring>

#include "npu_control.h"
#include "rk_rga.h"
#include "sim_faults.h"
#include "sim_memory.h"
#include "sim_npu_helpers.h"
#include "sim_palette.h"
#include "sim_trace.h"

using npu_test::Picture;
using npu_test::Rgb;

namespace {

// Converts NV12 pictures to packed RGB through the simulated accelerator and checks the pixels,
// the refusals and the trace. Pictures are built in RGB, turned into NV12, copied into a Block and
// named to imcvtcolor_t by physical address in descriptors from desc. The last test points the
// destination at the NPU's input memory and runs the detector on the result. TearDown expects each
// block to be freed, so Blocks and loaded models have to live in scopes that end before it.
Rgb palette(int k) { return {sim::kPalette[k].r, sim::kPalette[k].g, sim::kPalette[k].b}; }
const Rgb kGrey{128, 128, 128};

// A block of simulated physical memory for one test.
struct Block {
    // Owned by this object and freed in its destructor; a copied Block would free it twice, so
    // keep Blocks as locals.
    sim::MemBlock *b;
    explicit Block(size_t size) : b(sim::mem_alloc(size)) {}
    ~Block() { sim::mem_free(b); }
    // The number is a physical address in the shape of a pointer, as the descriptor wants it; it
    // must not be dereferenced. The tests reach the bytes through b->virt.
    void *phys() const { return reinterpret_cast<void *>(static_cast<uintptr_t>(b->phys)); }
};

rga_buffer_t desc(void *phys, int w, int h, int format) {
    // Strides equal the sizes, so rows are taken as unpadded; fields not set here stay zero.
    rga_buffer_t d{};
    d.phy_addr = phys;
    d.width = d.wstride = w;
    d.height = d.hstride = h;
    d.format = format;
    return d;
}

// Quadrants: red, green / blue, grey.
Picture quadrants(int w, int h) {
    Picture p(w, h, kGrey);
    p.rect(0, 0, w / 2, h / 2, palette(0));
    p.rect(w / 2, 0, w - w / 2, h / 2, palette(1));
    p.rect(0, h / 2, w / 2, h - h / 2, palette(2));
    return p;
}

void expect_near(const uint8_t *px, Rgb c, const char *where) {
    // The margin of 12 leaves room for rounding on the way from RGB to NV12 and back.
    EXPECT_NEAR(px[0], c.r, 12) << where;
    EXPECT_NEAR(px[1], c.g, 12) << where;
    EXPECT_NEAR(px[2], c.b, 12) << where;
}

class RgaConvert : public ::testing::Test {
  protected:
    void SetUp() override { sim::faults_set(""); }
    void TearDown() override { EXPECT_EQ(sim::mem_live_blocks(), 0u); }
};

TEST_F(RgaConvert, ConvertsNv12ToRgbAtTheSameAndAtSmallerSizes) {
    const Picture src_pic = quadrants(640, 480);
    const std::vector<uint8_t> nv12 = npu_test::to_nv12(src_pic);
    Block src(nv12.size());
    std::memcpy(src.b->virt, nv12.data(), nv12.size());
    // Same size, exact half, a changed aspect ratio, and an odd size with no whole scaling factor.
    const int sizes[][2] = {{640, 480}, {320, 240}, {224, 224}, {101, 77}};
    for (const auto &s : sizes) {
        const int w = s[0], h = s[1];
        Block dst(static_cast<size_t>(w) * h * 3);
        ASSERT_EQ(imcvtcolor_t(desc(src.phys(), 640, 480, RK_FORMAT_YCbCr_420_SP),
                               desc(dst.phys(), w, h, RK_FORMAT_RGB_888), RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888,
                               0, 1),
                  IM_STATUS_SUCCESS)
            << w << "x" << h;
        auto px = [&](int x, int y) { return dst.b->virt + (static_cast<size_t>(y) * w + x) * 3; };
        expect_near(px(w / 4, h / 4), palette(0), "red quadrant");
        expect_near(px(3 * w / 4, h / 4), palette(1), "green quadrant");
        expect_near(px(w / 4, 3 * h / 4), palette(2), "blue quadrant");
        expect_near(px(3 * w / 4, 3 * h / 4), kGrey, "grey quadrant");
        // The edges land where the scaling puts them (within a pixel).
        expect_near(px(w / 2 - 2, h / 4), palette(0), "left of the middle");
        // At width 101 the source edge at column 320 falls at 50.5; columns 48 and 52 lie clear of
        // it on either side.
        expect_near(px(w / 2 + 2, h / 4), palette(1), "right of the middle");
        expect_near(px(0, 0), palette(0), "corner");
        expect_near(px(w - 1, h - 1), kGrey, "far corner");
    }
}

TEST_F(RgaConvert, RefusesBadAddressesFormatsAndSizes) {
    Block src(640 * 480 * 3 / 2), dst(640 * 480 * 3), small(640 * 480 * 3 - 1);
    const uint8_t marker = 0x5a;
    std::memset(dst.b->virt, marker, dst.b->size);
    void *unmapped = reinterpret_cast<void *>(static_cast<uintptr_t>(0xEFFF0000u));  // far above every block
    const rga_buffer_t s = desc(src.phys(), 640, 480, RK_FORMAT_YCbCr_420_SP);
    const rga_buffer_t d = desc(dst.phys(), 640, 480, RK_FORMAT_RGB_888);
    struct Case {
        const char *what;
        rga_buffer_t src, dst;
        int sfmt, dfmt;
    };
    std::vector<Case> cases;
    // Each case starts from the valid pair and changes one thing, so a refusal can be laid to that
    // change.
    auto add = [&](const char *what, auto change) {
        Case c{what, s, d, RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888};
        change(c);
        cases.push_back(c);
    };
    add("source address maps to nothing", [&](Case &c) { c.src.phy_addr = unmapped; });
    add("destination address maps to nothing", [&](Case &c) { c.dst.phy_addr = unmapped; });
    add("null source address", [&](Case &c) { c.src.phy_addr = nullptr; });
    add("destination too small", [&](Case &c) { c.dst.phy_addr = small.phys(); });
    // 482 rows need 462720 bytes, and the source block was made for 460800; the height stays even
    // so that only the range is wrong.
    add("source range past its block", [&](Case &c) { c.src.height = c.src.hstride = 482; });
    add("unknown source format", [&](Case &c) { c.sfmt = RK_FORMAT_RGB_888; });
    add("unknown destination format", [&](Case &c) { c.dfmt = 0x1000; });
    add("descriptor format disagrees", [&](Case &c) { c.dst.format = RK_FORMAT_YCbCr_420_SP; });
    add("zero width", [&](Case &c) { c.dst.width = 0; });
    add("negative height", [&](Case &c) { c.src.height = -480; });
    // The stride stays 640, so only the odd width is left to object to; NV12 shares chroma between
    // pairs of columns.
    add("odd NV12 width", [&](Case &c) { c.src.width = 639; });
    add("stride below width", [&](Case &c) { c.dst.wstride = 320; });
    add("huge size", [&](Case &c) { c.dst.width = c.dst.wstride = 1 << 20; });
    for (const Case &c : cases) EXPECT_LT(imcvtcolor_t(c.src, c.dst, c.sfmt, c.dfmt, 0, 1), 0) << c.what;
    // A refused call must not write a single destination byte.
    EXPECT_EQ(std::count(dst.b->virt, dst.b->virt + dst.b->size, marker), static_cast<long>(dst.b->size));
    // The unchanged pair still converts, which shows that the base of the cases was valid.
    EXPECT_EQ(imcvtcolor_t(s, d, RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888, 0, 1), IM_STATUS_SUCCESS);
}

TEST_F(RgaConvert, FaultListAndTrace) {
    Block src(64 * 48 * 3 / 2), dst(64 * 48 * 3);
    const rga_buffer_t s = desc(src.phys(), 64, 48, RK_FORMAT_YCbCr_420_SP);
    const rga_buffer_t d = desc(dst.phys(), 64, 48, RK_FORMAT_RGB_888);
    sim::faults_set("imcvtcolor_t=-1#1");
    // Drops lines from earlier calls, since the test expects exactly two below.
    sim::trace_clear();
    EXPECT_EQ(imcvtcolor_t(s, d, RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888, 0, 1), -1);
    EXPECT_EQ(imcvtcolor_t(s, d, RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888, 0, 1), IM_STATUS_SUCCESS);
    sim::faults_set("");
    char expected[160];
    std::snprintf(expected, sizeof expected, "imcvtcolor_t src=0x%x 64x48 fmt=0xa00 dst=0x%x 64x48 fmt=0x200 -> 1",
                  src.b->phys, dst.b->phys);
    // The failed call is traced as well, so the successful one is at index 1.
    ASSERT_EQ(sim::trace_lines().size(), 2u);
    EXPECT_EQ(sim::trace_lines()[1], expected);
}

// Camera picture -> accelerator -> NPU input memory -> detector -> decoder.
TEST_F(RgaConvert, ConvertedFramesFeedTheDetector) {
    npu_test::TempDir dir;
    std::string path = dir.file("yolov5.rknn");
    ASSERT_TRUE(sim::write_sim_model(path, sim::SimModel{}));
    {
        npu_test::LoadedModel m(path);
        Picture scene(640, 480, kGrey);
        scene.rect(40, 50, 100, 80, palette(3));
        scene.rect(301, 201, 37, 23, palette(4));  // odd edges: chroma is shared by 2 x 2 pixels
        scene.rect(500, 300, 130, 170, palette(5));
        std::vector<uint8_t> nv12 = npu_test::to_nv12(scene);
        Block frame(nv12.size());
        std::memcpy(frame.b->virt, nv12.data(), nv12.size());
        // The accelerator writes straight into the model's input memory, so no copy is needed
        // before rknn_run.
        void *npu_in = reinterpret_cast<void *>(static_cast<uintptr_t>(m.in_mem->phys_addr));
        ASSERT_GT(imcvtcolor_t(desc(frame.phys(), 640, 480, RK_FORMAT_YCbCr_420_SP),
                               desc(npu_in, 640, 480, RK_FORMAT_RGB_888), RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888,
                               0, 1),
                  0);
        ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
        std::vector<npu_test::Box> boxes = npu_test::reference_decode(m, 640, 480, 6);
        // Class, left, top, right, bottom, with inclusive edges: 40 + 100 - 1 = 139.
        const int want[3][5] = {{3, 40, 50, 139, 129}, {4, 301, 201, 337, 223}, {5, 500, 300, 629, 469}};
        ASSERT_EQ(boxes.size(), 3u);
        for (const auto &w : want) {
            bool found = false;
            for (const auto &b : boxes)
                found |= b.cls == w[0] && std::abs(b.left - w[1]) <= 3 && std::abs(b.top - w[2]) <= 3 &&
                         std::abs(b.right - w[3]) <= 3 && std::abs(b.bottom - w[4]) <= 3;
            EXPECT_TRUE(found) << "class " << w[0];
        }
    }
    // Checked after the inner scope, whose end destroys the model.
    EXPECT_EQ(sim::npu_live_mems(), 0u);
}

}  // namespace
