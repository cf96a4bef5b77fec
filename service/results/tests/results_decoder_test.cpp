// SPDX-License-Identifier: MIT
// The YOLOv5 decoder on hand-built output tensors: thresholds, class choice,
// suppression, ordering, the result limit, box conversion and clamping, and
// the guards against tensors that do not fit the label count.
#include <gtest/gtest.h>

#include <functional>

#include "globals.h"
#include "post_process.h"
#include "yolo_tensors.h"

using results_test::make_tensors;
using results_test::put_cell;
using results_test::YoloTensors;

namespace {

std::string describe(const std::vector<__detect_result_t> &v) {
    std::string s;
    for (const auto &r : v)
        s += "{" + std::to_string(r.class_id) + "," + std::to_string(r.score) + "," + std::to_string(r.left) + "," +
             std::to_string(r.top) + "," + std::to_string(r.right) + "," + std::to_string(r.bottom) + "} ";
    return s.empty() ? "(none)" : s;
}

// With scale 1/64 and zero point 0 every byte q stands exactly for q/64.
constexpr float kSixtyFourth = 1.0f / 64;
// tx = ty = 0.25 (no offset from the cell), tw = th = 0.5 (the anchor's size).
const int8_t kPlainBox[4] = {16, 16, 32, 32};
// Twice the anchor's size.
const int8_t kDoubleBox[4] = {16, 16, 64, 64};

struct DecodeCase {
    const char *name;
    int classes;
    int32_t zp;
    float scale;
    std::function<void(YoloTensors &)> place;
    std::vector<__detect_result_t> expected;  // class, score, left, top, right, bottom
};

const DecodeCase kDecodeCases[] = {
    {"no cell reaches the objectness threshold", 3, 0, kSixtyFourth, [](YoloTensors &) {}, {}},
    {"objectness passes but the product stays below 0.25", 3, 0, kSixtyFourth,
     [](YoloTensors &t) { put_cell(t, 0, 0, 10, 20, kPlainBox, 64, 0, 8); },
     {}},
    {"a probability of exactly 0.25 is no candidate, one step above is", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         put_cell(t, 0, 0, 10, 20, kPlainBox, 32, 0, 32);
         put_cell(t, 0, 0, 10, 40, kPlainBox, 32, 1, 33);
     },
     {{1, 65, 315, 73, 325, 86}}},
    {"equal class bytes: the lower class wins; a strictly greater later one wins", 4, 0, kSixtyFourth,
     [](YoloTensors &t) {
         put_cell(t, 0, 0, 10, 20, kPlainBox, 64, 1, 50);
         t.at(0, 0, 5 + 3, 10, 20) = 50;
         put_cell(t, 0, 0, 10, 40, kPlainBox, 64, 0, 50);
         t.at(0, 0, 5 + 2, 10, 40) = 51;
     },
     {{2, 203, 315, 73, 325, 86}, {1, 199, 155, 73, 165, 86}}},
    // threshold 0.25 / 0.01 - 178 = -153: every byte passes, even -128 (0.5);
    // the background's 0.5 x 0.5 is not above 0.25, the one cell's 0.5 x 0.78 is.
    {"a quantised threshold below -128 becomes -128", 1, -178, 0.01f,
     [](YoloTensors &t) { t.at(0, 0, 5, 10, 20) = -100; },
     {{0, 99, 159, 77, 169, 90}}},
    // threshold -0.25 + 129 = 128.75: clamped to 127. The 127 cell passes
    // (2 x 257); the 126 cell of class 1 would score 3 x 2 but is skipped.
    // Probabilities above 1 saturate the score at 255.
    {"a quantised threshold at or above 127 becomes 127", 2, 129, -1.0f,
     [](YoloTensors &t) {
         t.at(0, 0, 4, 10, 20) = 127;
         t.at(0, 0, 4, 10, 40) = 126;
         t.at(0, 0, 5 + 1, 10, 40) = 127;
     },
     {{0, 255, 0, 0, 639, 479}}},
    {"overlapping boxes of one class: the weaker is suppressed", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         put_cell(t, 0, 0, 10, 20, kDoubleBox, 64, 0, 58);
         put_cell(t, 0, 0, 10, 21, kDoubleBox, 64, 0, 51);
     },
     {{0, 231, 140, 54, 180, 106}}},
    {"overlapping boxes of different classes both survive", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         put_cell(t, 0, 0, 10, 20, kDoubleBox, 64, 0, 58);
         put_cell(t, 0, 0, 10, 21, kDoubleBox, 64, 1, 51);
     },
     {{0, 231, 140, 54, 180, 106}, {1, 203, 148, 54, 188, 106}}},
    {"twelve survivors: the eight most probable, highest first", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         const int8_t q[12] = {24, 31, 20, 27, 22, 29, 25, 30, 21, 28, 23, 26};
         for (int n = 0; n < 12; ++n) put_cell(t, 0, 0, 20, 2 + 5 * n, kPlainBox, 64, 0, q[n]);
     },
     {{0, 123, 51, 153, 61, 166},
      {0, 119, 291, 153, 301, 166},
      {0, 115, 211, 153, 221, 166},
      {0, 111, 371, 153, 381, 166},
      {0, 107, 131, 153, 141, 166},
      {0, 103, 451, 153, 461, 166},
      {0, 99, 251, 153, 261, 166},
      {0, 95, 11, 153, 21, 166}}},
    {"equal probabilities keep the decode order (output, anchor, row, column)", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         put_cell(t, 2, 0, 10, 15, kPlainBox, 64, 2, 40);
         put_cell(t, 0, 0, 40, 60, kPlainBox, 64, 0, 40);
         put_cell(t, 1, 2, 5, 5, kPlainBox, 64, 1, 40);
     },
     {{0, 159, 475, 313, 485, 326}, {1, 159, 50, 20, 109, 139}, {2, 159, 422, 275, 538, 365}}},
    {"a box reaching beyond the input is clamped to it", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         const int8_t box[4] = {96, 96, 64, 64};  // offsets 2.5 cells, 4 x the largest anchor
         put_cell(t, 2, 2, 14, 19, box, 64, 0, 64);
     },
     {{0, 255, 0, 0, 639, 479}}},
    {"a box entirely left of the input gets left = right = 0", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         const int8_t box[4] = {-128, 16, 32, 32};  // x offset -4.5 cells
         put_cell(t, 0, 0, 5, 0, box, 64, 0, 64);
     },
     {{0, 255, 0, 33, 0, 46}}},
    // 1/160: tx = 99/160 puts x at 16 x 0.61875 - 9 = 0.9.
    {"a box at x 0.9 truncates to left 0", 3, 0, 1.0f / 160,
     [](YoloTensors &t) {
         const int8_t box[4] = {99, 40, 80, 80};
         put_cell(t, 0, 0, 5, 0, box, 127, 0, 127);
     },
     {{0, 160, 0, 33, 10, 46}}},
    {"a box at x exactly 0 gives left 0", 3, 0, kSixtyFourth,
     [](YoloTensors &t) {
         const int8_t box[4] = {36, 16, 32, 32};
         put_cell(t, 0, 0, 5, 0, box, 64, 0, 64);
     },
     {{0, 255, 0, 33, 10, 46}}},
    {"one class: channel 5 is the class score", 1, 0, kSixtyFourth,
     [](YoloTensors &t) { put_cell(t, 0, 0, 10, 20, kPlainBox, 64, 0, 48); },
     {{0, 191, 155, 73, 165, 86}}},
    // tx 0.6, ty 0.4, tw 0.5, th 0.25, objectness 1.0, class 0.8 in steps of
    // 0.05 around zero point -10, at output 1, anchor 0 (30 x 61), row 10,
    // column 20: box 316.2, 157.175, 30 x 15.25, probability 0.8.
    {"the worked example", 80, -10, 0.05f,
     [](YoloTensors &t) {
         const int8_t box[4] = {2, -2, 0, -5};
         put_cell(t, 1, 0, 10, 20, box, 10, 0, 6);
     },
     {{0, 204, 316, 157, 346, 172}}},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheExpectedRecords) {
    const DecodeCase &c = GetParam();
    YoloTensors t = make_tensors(640, 480, c.classes, c.zp, c.scale);
    c.place(t);
    num_labels = c.classes;
    const auto got = post_process(t.pointers(), 640, 480, t.attrs);
    EXPECT_EQ(describe(got), describe(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// A frame whose every cell passes with the same probability: the sort and
// suppression run over all 18 900 candidates, equal probabilities keep the
// decode order, and the first eight cells of row 0 (boxes 15.6 wide, 8 apart,
// overlapping by about 0.35) are returned.
TEST(Decode, EveryCellACandidate) {
    YoloTensors t = make_tensors(640, 480, 2, 0, kSixtyFourth, 40);
    num_labels = 2;
    const auto got = post_process(t.pointers(), 640, 480, t.attrs);
    ASSERT_EQ(got.size(), 8u);
    const int lefts[8] = {0, 6, 14, 22, 30, 38, 46, 54};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].left, lefts[i]) << i;
        EXPECT_EQ(got[i].class_id, 0);
        EXPECT_EQ(got[i].score, 99);  // 0.625 x 0.625 x 255
    }
}

// Inputs the decoder refuses: it returns nothing and reads nothing. Each
// buffer is exactly as large as its record says, so a read beyond it shows
// under the address sanitizer.
struct GuardCase {
    const char *name;
    std::function<void(YoloTensors &, std::vector<int8_t *> &)> spoil;
    int labels;
};

const GuardCase kGuardCases[] = {
    {"no labels", [](YoloTensors &, std::vector<int8_t *> &) {}, 0},
    {"negative label count", [](YoloTensors &, std::vector<int8_t *> &) {}, -3},
    {"no attribute records", [](YoloTensors &t, std::vector<int8_t *> &) { t.attrs.clear(); }, 3},
    {"two attribute records", [](YoloTensors &t, std::vector<int8_t *> &) { t.attrs.pop_back(); }, 3},
    {"four attribute records",
     [](YoloTensors &t, std::vector<int8_t *> &) { t.attrs.push_back(t.attrs.back()); }, 3},
    {"fewer buffers than records", [](YoloTensors &, std::vector<int8_t *> &p) { p.pop_back(); }, 3},
    {"a null buffer", [](YoloTensors &, std::vector<int8_t *> &p) { p[1] = nullptr; }, 3},
    {"output 2 one byte short",
     [](YoloTensors &t, std::vector<int8_t *> &p) {
         t.data[2].pop_back();
         t.data[2].shrink_to_fit();
         p[2] = t.data[2].data();
         t.attrs[2].n_elems -= 1;
     },
     3},
    {"more labels than the tensors hold", [](YoloTensors &, std::vector<int8_t *> &) {}, 4},
};

TEST(Decode, RefusesTensorsThatDoNotFit) {
    for (const GuardCase &c : kGuardCases) {
        SCOPED_TRACE(c.name);
        // every cell a strong candidate, so that anything decoded shows
        YoloTensors t = make_tensors(640, 480, 3, 0, kSixtyFourth, 60);
        std::vector<int8_t *> p = t.pointers();
        c.spoil(t, p);
        num_labels = c.labels;
        EXPECT_TRUE(post_process(p, 640, 480, t.attrs).empty());
    }
}

TEST(Decode, BuffersOfExactlyTheNeededSizeDecode) {
    YoloTensors t = make_tensors(640, 480, 3, 0, kSixtyFourth);
    put_cell(t, 2, 2, 14, 19, kPlainBox, 64, 2, 64);  // the very last cell of the last anchor
    num_labels = 3;
    const auto got = post_process(t.pointers(), 640, 480, t.attrs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].class_id, 2);
}

TEST(Decode, NonPositiveSizesGiveNothing) {
    YoloTensors t = make_tensors(640, 480, 3, 0, kSixtyFourth, 60);
    num_labels = 3;
    EXPECT_TRUE(post_process(t.pointers(), 0, 480, t.attrs).empty());
    EXPECT_TRUE(post_process(t.pointers(), 640, -480, t.attrs).empty());
}

}  // namespace
