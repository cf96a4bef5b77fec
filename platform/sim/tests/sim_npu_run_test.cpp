// SPDX-License-Identifier: MIT
// Inference of the simulated models: the detector's outputs decode back to
// the rectangles of its input, the classifier ranks by colour share, and
// the model's run and query faults strike from the frame they name.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <cstring>
#include <thread>

#include "npu_control.h"
#include "sim_faults.h"
#include "sim_memory.h"
#include "sim_npu_helpers.h"
#include "sim_palette.h"

using npu_test::Box;
using npu_test::LoadedModel;
using npu_test::Picture;
using npu_test::Rgb;

namespace {

// Draws coloured rectangles into a picture, runs it through a simulated model and checks that the
// outputs give the same rectangles or colour ranking back. A typical test writes a model file with
// model(), opens it as a LoadedModel, copies the pixels in with load_picture, calls rknn_run, and
// hands the boxes of reference_decode to expect_recovered. The fault list is shared state, so
// SetUp clears it before each test. TearDown expects no context, memory or block to be left, so
// whatever a test creates has to be gone when its body ends.
Rgb palette(int k) { return {sim::kPalette[k].r, sim::kPalette[k].g, sim::kPalette[k].b}; }
const Rgb kGrey{sim::kBackgroundGrey, sim::kBackgroundGrey, sim::kBackgroundGrey};

struct Rect {
    int cls, x, y, w, h;
};

class NpuRun : public ::testing::Test {
  protected:
    void SetUp() override { sim::faults_set(""); }
    void TearDown() override {
        EXPECT_EQ(sim::npu_live_contexts(), 0u);
        EXPECT_EQ(sim::npu_live_mems(), 0u);
        EXPECT_EQ(sim::mem_live_blocks(), 0u);
    }
    // A failed write is only recorded, and the path is returned all the same. Two models in one
    // test need different names, or the second replaces the first.
    std::string model(const sim::SimModel &m, const char *name = "model.rknn") {
        std::string path = dir_.file(name);
        EXPECT_TRUE(sim::write_sim_model(path, m));
        return path;
    }
    static void load_picture(const LoadedModel &m, const Picture &p) {
        ASSERT_EQ(m.input.size_with_stride, p.px.size());
        std::memcpy(m.input_bytes(), p.px.data(), p.px.size());
    }
    npu_test::TempDir dir_;
};

// Each rectangle must come back once with its class and edges within 3 px.
void expect_recovered(const std::vector<Rect> &rects, const std::vector<Box> &boxes) {
    // Comparing the counts first makes a duplicate or stray box fail even when each rectangle
    // finds its match.
    ASSERT_EQ(boxes.size(), rects.size());
    for (const Rect &r : rects) {
        auto match = [&](const Box &b) {
            // Box edges are inclusive: x = 100 with w = 16 must give a right edge near 115.
            return b.cls == r.cls && std::abs(b.left - r.x) <= 3 && std::abs(b.top - r.y) <= 3 &&
                   std::abs(b.right - (r.x + r.w - 1)) <= 3 && std::abs(b.bottom - (r.y + r.h - 1)) <= 3;
        };
        auto it = std::find_if(boxes.begin(), boxes.end(), match);
        EXPECT_NE(it, boxes.end()) << "class " << r.cls << " at " << r.x << "," << r.y << " " << r.w << "x" << r.h;
        if (it != boxes.end()) {
            EXPECT_GT(it->prob, 0.95f);
        }
    }
}

TEST_F(NpuRun, DetectorOutputsDecodeToTheRectanglesOfTheInput) {
    LoadedModel m(model(sim::SimModel{}));
    // Small to large, thin, at the image's edges and corners.
    const std::vector<Rect> rects = {{0, 100, 100, 16, 16},  {1, 200, 60, 60, 40},  {2, 300, 150, 300, 200},
                                     {3, 20, 200, 20, 150},  {4, 600, 440, 40, 40}, {5, 0, 0, 50, 30},
                                     {0, 400, 20, 120, 100}, {1, 80, 380, 9, 9}};
    Picture p(640, 480, kGrey);
    for (const Rect &r : rects) p.rect(r.x, r.y, r.w, r.h, palette(r.cls));
    p.rect(560, 300, 3, 3, palette(2));  // a speck: no object
    load_picture(m, p);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    expect_recovered(rects, npu_test::reference_decode(m, 640, 480, 6));
}

// Every size from a few pixels to the whole picture, anywhere: the anchor
// choice keeps the quantised box on the rectangle's edges.
TEST_F(NpuRun, RectanglesOfAnySizeAndPlaceComeBack) {
    LoadedModel m(model(sim::SimModel{}));
    // The fixed seed gives the same sixty rectangles on each run, so a failure can be repeated.
    std::mt19937 rng(20261218);
    for (int n = 0; n < 60; ++n) {
        // Widths run from 8 to 640 and heights from 8 to 480.
        int w = 8 + static_cast<int>(rng() % 633), h = 8 + static_cast<int>(rng() % 473);
        // The modulus is at least 1, as w never exceeds 640; w = 100 allows x from 0 to 540, which
        // ends at column 639 at most.
        Rect r{static_cast<int>(rng() % 6), static_cast<int>(rng() % (641 - w)), static_cast<int>(rng() % (481 - h)), w, h};
        Picture p(640, 480, kGrey);
        p.rect(r.x, r.y, r.w, r.h, palette(r.cls));
        load_picture(m, p);
        ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
        SCOPED_TRACE(n);
        expect_recovered({r}, npu_test::reference_decode(m, 640, 480, 6));
    }
}

TEST_F(NpuRun, AnOccludedRectangleKeepsItsFullExtent) {
    LoadedModel m(model(sim::SimModel{}));
    Picture p(640, 480, kGrey);
    // The centre of this rectangle, (300, 180), lies under the one drawn next, so its class cannot
    // be read from the centre pixel. Drawing order matters: the later rectangle covers the
    // earlier.
    p.rect(200, 100, 200, 160, palette(0));
    p.rect(280, 160, 40, 40, palette(1));  // on the red square's centre
    load_picture(m, p);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    expect_recovered({{0, 200, 100, 200, 160}, {1, 280, 160, 40, 40}}, npu_test::reference_decode(m, 640, 480, 6));
}

TEST_F(NpuRun, EmptySceneLeavesEveryObjectnessAtTheMinimum) {
    LoadedModel m(model(sim::SimModel{}));
    load_picture(m, Picture(640, 480, kGrey));
    // Fill the outputs first: the run must overwrite them.
    for (size_t k = 0; k < 3; ++k) std::memset(m.out_mems[k]->virt_addr, 0x7f, m.outputs[k].size_with_stride);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    for (size_t k = 0; k < 3; ++k) {
        const int8_t *o = m.output(k);
        // The whole buffer is counted, so box, class and padding bytes must be at the minimum too,
        // not just objectness.
        EXPECT_EQ(std::count(o, o + m.outputs[k].size_with_stride, -128),
                  static_cast<long>(m.outputs[k].size_with_stride));
    }
}

TEST_F(NpuRun, DetectorWithOtherQuantisationAndC2StillDecodes) {
    sim::SimModel def;
    // With these values 0 is stored as -100 and 1 as about 67, which is 1 / 0.006 = 167 steps
    // higher, so decoding has to use the model's own zero point and scale.
    def.width = 320, def.height = 256, def.classes = 3, def.zp = -100, def.scale = 0.006f, def.c2 = 8;
    def.input_uint8 = true;
    LoadedModel m(model(def));
    ASSERT_EQ(m.outputs[0].dims[4], 8u);
    const std::vector<Rect> rects = {{0, 10, 10, 30, 30}, {2, 150, 100, 120, 90}};
    Picture p(320, 256, kGrey);
    for (const Rect &r : rects) p.rect(r.x, r.y, r.w, r.h, palette(r.cls));
    p.rect(250, 10, 30, 30, palette(4));  // class 4 is beyond the model's 3 classes
    load_picture(m, p);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    expect_recovered(rects, npu_test::reference_decode(m, 320, 256, 3));
}

TEST_F(NpuRun, InputBoundAsInt8IsReadAsValueMinus128) {
    LoadedModel m(model(sim::SimModel{}), /*as_uint8=*/false);
    ASSERT_EQ(m.input.type, static_cast<uint32_t>(RKNN_TENSOR_INT8));  // as the model declares
    Picture p(640, 480, kGrey);
    p.rect(100, 100, 200, 200, palette(2));
    // Flipping the top bit of a byte subtracts 128 in int8 terms: 200 (0xc8) becomes 0x48, which
    // is 72.
    for (size_t i = 0; i < p.px.size(); ++i) m.input_bytes()[i] = p.px[i] ^ 0x80;
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    expect_recovered({{2, 100, 100, 200, 200}}, npu_test::reference_decode(m, 640, 480, 6));
}

TEST_F(NpuRun, ClassifierRanksTheDominantColourFirst) {
    sim::SimModel def;
    def.kind = sim::ModelKind::kClassifier;
    def.width = def.height = 224, def.classes = 6, def.zp = 0, def.scale = 0.0625f;
    LoadedModel m(model(def));
    ASSERT_EQ(m.outputs.size(), 1u);
    Picture p(224, 224, kGrey);
    p.rect(0, 0, 224, 160, palette(0));   // about 71 % red
    p.rect(0, 160, 224, 45, palette(1));  // about 20 % green
    load_picture(m, p);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    // The score bytes the service makes: 255 / (1 + e^-x), x dequantised.
    std::vector<int> score(6);
    for (int k = 0; k < 6; ++k) {
        // An output byte of 64 gives x = 4 and a score of 250; the lowest byte, -128, gives x = -8
        // and a score of 0.
        float x = (m.output(0)[k] - m.outputs[0].zp) * m.outputs[0].scale;
        score[k] = static_cast<int>(255.0f / (1.0f + std::exp(-x)));
    }
    EXPECT_GT(score[0], 200);
    EXPECT_GT(score[0] - score[1], 100);
    for (int k = 2; k < 6; ++k) {
        EXPECT_GT(score[1], score[k]);
        EXPECT_LT(score[k], 10);
    }
}

TEST_F(NpuRun, ModelFaultsStrikeFromTheirFrameOn) {
    sim::SimModel def;
    // Both faults count runs: the query fault strikes once two runs are done, the run fault from
    // the third run on.
    def.faults.run = -1, def.faults.run_at = 3;
    def.faults.query_output = -9, def.faults.query_output_at = 2;
    LoadedModel m(model(def));  // native queries before the first run succeed
    rknn_tensor_attr a{};
    auto query_plain = [&] { return rknn_query(m.ctx, RKNN_QUERY_OUTPUT_ATTR, &a, sizeof a); };
    EXPECT_EQ(rknn_run(m.ctx, nullptr), 0);
    EXPECT_EQ(query_plain(), 0);
    EXPECT_EQ(rknn_run(m.ctx, nullptr), 0);
    EXPECT_EQ(query_plain(), -9);
    EXPECT_EQ(rknn_query(m.ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &a, sizeof a), -9);
    EXPECT_EQ(rknn_run(m.ctx, nullptr), -1);
    EXPECT_EQ(rknn_run(m.ctx, nullptr), -1);
}

TEST_F(NpuRun, FaultListFailsTheNamedCall) {
    LoadedModel m(model(sim::SimModel{}));
    // Unlike the model's own faults, this entry strikes only the second call; the third succeeds
    // again.
    sim::faults_set("rknn_run=-4#2");
    EXPECT_EQ(rknn_run(m.ctx, nullptr), 0);
    EXPECT_EQ(rknn_run(m.ctx, nullptr), -4);
    EXPECT_EQ(rknn_run(m.ctx, nullptr), 0);
    sim::faults_set("");
}

TEST_F(NpuRun, ContextsOnSeveralThreadsStayApart) {
    sim::SimModel def;
    def.kind = sim::ModelKind::kClassifier;
    def.width = def.height = 64;
    std::string path = model(def);
    // Each round opens and closes its own context on the shared file. The threads use different
    // colours, so data leaking from one context to another would show as a wrong class.
    auto worker = [&](int colour) {
        for (int i = 0; i < 10; ++i) {
            LoadedModel m(path);
            Picture p(64, 64, palette(colour));
            std::memcpy(m.input_bytes(), p.px.data(), p.px.size());
            ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
            const int8_t *o = m.output(0);
            EXPECT_EQ(std::max_element(o, o + 6) - o, colour);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    // The workers refer to path, a local of this test, and TearDown counts contexts, so all
    // threads must end before the body returns.
    for (auto &t : threads) t.join();
}

}  // namespace
