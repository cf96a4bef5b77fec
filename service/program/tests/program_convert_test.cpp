// SPDX-License-Identifier: MIT
// Output conversions: the layout cases by table, then a randomised
// comparison with a literal reading of the index formula on many shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tensor_convert.h"

namespace {

// Checks the tensor conversions on made-up buffers, first against hand-worked tables and then
// against slow reference versions on random data. Except in the detector-sized test, destinations
// are longer than the expected output and filled with a marker byte, so a write past the end shows
// up as well as a wrong value. The generators have fixed seeds, so a failing shape comes back on
// the next run.
constexpr int8_t kGuard = 0x5a;

// expected also sets how many bytes may be written: its size is the output length, and an empty
// list means that nothing is written.
struct LayoutCase {
    const char *name;
    std::vector<uint32_t> native;  // N, C1, H2, W2, C2
    int C, H, W;
    std::vector<int> expected;  // source index of every destination byte
};

// Each byte holds its own index, so a copied value tells where it came from. The 128 bytes used
// here stay within 0..127 and do not repeat.
std::vector<int8_t> counting_source(size_t n) {
    std::vector<int8_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int8_t>(i);
    return s;
}

// In the first row a pixel's 16 channel places lie side by side, so channel 1 over four pixels
// reads 1, 17, 33, 49. In the row with two groups of 4, channel 4 is the first entry of group 1,
// which begins at 1 x 3 x 4 = 12, so it reads 12, 16, 20.
TEST(ProgramConvertInt8, LayoutTable) {
    const std::vector<LayoutCase> cases = {
        {"C3 C2 16 H2 W2", {1, 1, 2, 2, 16}, 3, 2, 2, {0, 16, 32, 48, 1, 17, 33, 49, 2, 18, 34, 50}},
        {"C20 C1 2 H1 W1", {1, 2, 1, 1, 16}, 20, 1, 1,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        // Batch 1 reads from C1 x P x C2 = 32 and writes from C x H x W = 6.
        {"N2", {2, 1, 1, 2, 16}, 3, 1, 2, {0, 16, 1, 17, 2, 18, 32, 48, 33, 49, 34, 50}},
        {"C2 4 two groups", {1, 2, 1, 3, 4}, 6, 1, 3, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, 12, 16, 20, 13, 17, 21}},
        {"C2 1 plain rows", {1, 3, 1, 2, 1}, 3, 1, 2, {0, 1, 2, 3, 4, 5}},
        {"C zero writes nothing", {1, 1, 2, 2, 16}, 0, 2, 2, {}},
        {"H zero writes nothing", {1, 1, 2, 2, 16}, 3, 0, 2, {}},
        {"W negative writes nothing", {1, 1, 2, 2, 16}, 3, 2, -1, {}},
        {"N zero writes nothing", {0, 1, 2, 2, 16}, 3, 2, 2, {}},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int8_t> src = counting_source(128);
        // kGuard is 90, above the highest source index in the table (50), so no expected byte
        // looks like an unwritten one.
        std::vector<int8_t> dst(c.expected.size() + 16, kGuard);
        NC1HWC2_int8_to_NCHW_int8(src.data(), c.native.data(), c.C, c.H, c.W, dst.data());
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(dst[i], src[c.expected[i]]) << "byte " << i;
        for (size_t i = c.expected.size(); i < dst.size(); ++i) EXPECT_EQ(dst[i], kGuard) << "written past the end at " << i;
    }
}

TEST(ProgramConvertInt8, PlainShapeTable) {
    struct ShapeCase {
        uint32_t n_dims;
        std::vector<uint32_t> dims;
        int C, H, W;
    };
    // The first dimension is N and is skipped, and a fifth one is ignored: {1, 255, 15, 20, 9}
    // gives 255, 15, 20.
    const std::vector<ShapeCase> cases = {
        {2, {1, 1000}, 1000, 1, 1},
        {1, {1, 7}, 7, 1, 1},
        {3, {1, 255, 60}, 255, 60, 1},
        {4, {1, 255, 60, 80}, 255, 60, 80},
        {5, {1, 255, 15, 20, 9}, 255, 15, 20},
    };
    for (const ShapeCase &c : cases) {
        rknn_tensor_attr attr;
        // Entries past n_dims stay 0, so reading a dimension that is not there would give 0
        // instead of the expected 1.
        std::memset(&attr, 0, sizeof attr);
        attr.n_dims = c.n_dims;
        for (size_t i = 0; i < c.dims.size(); ++i) attr.dims[i] = c.dims[i];
        int C = -1, H = -1, W = -1;
        plain_output_shape(attr, &C, &H, &W);
        EXPECT_EQ(C, c.C) << "n_dims " << c.n_dims;
        EXPECT_EQ(H, c.H) << "n_dims " << c.n_dims;
        EXPECT_EQ(W, c.W) << "n_dims " << c.n_dims;
    }
}

// The formula as written, one element at a time.
void reference_int8(const int8_t *src, const uint32_t *nd, int C, int H, int W, int8_t *dst) {
    // P is the pixel count of one plane. The source index adds up the batch, the group c / C2, the
    // pixel and the place c % C2 within the group: with C2 16, channel 20 is entry 4 of group 1. A
    // source batch spans C1 groups, padding included, while a destination batch spans only C
    // channels.
    const int N = static_cast<int>(nd[0]), C1 = static_cast<int>(nd[1]), P = static_cast<int>(nd[2] * nd[3]),
              C2 = static_cast<int>(nd[4]);
    for (int b = 0; b < N; ++b)
        for (int c = 0; c < C; ++c)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    dst[b * C * H * W + c * H * W + y * W + x] =
                        src[b * C1 * P * C2 + (c / C2) * P * C2 + (y * W + x) * C2 + (c % C2)];
}

TEST(ProgramConvertInt8, MatchesReferenceOnRandomShapes) {
    std::mt19937 rng(20261218);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // 16 fills three of the nine places, so about a third of the rounds use it.
    const int c2_choices[] = {1, 2, 3, 4, 8, 16, 16, 16, 32};
    for (int round = 0; round < 400; ++round) {
        const int C2 = c2_choices[pick(0, 8)];
        const int C = pick(1, 300);
        // Rounds up so that a partly filled last group counts: C 20 with C2 16 gives 35 / 16 = 2.
        const int C1 = (C + C2 - 1) / C2 + pick(0, 1);  // sometimes a spare group
        const int H = pick(1, 40), W = pick(1, 40);
        const int N = pick(1, 3);
        const uint32_t native[5] = {static_cast<uint32_t>(N), static_cast<uint32_t>(C1), static_cast<uint32_t>(H),
                                    static_cast<uint32_t>(W), static_cast<uint32_t>(C2)};
        std::vector<int8_t> src(static_cast<size_t>(N) * C1 * H * W * C2);
        for (int8_t &v : src) v = static_cast<int8_t>(pick(-128, 127));
        const size_t out = static_cast<size_t>(N) * C * H * W;
        // Both buffers end in the same 32 marker bytes, which the reference leaves alone, so
        // comparing whole vectors also catches a write past the end.
        std::vector<int8_t> want(out + 32, kGuard), got(out + 32, kGuard);
        reference_int8(src.data(), native, C, H, W, want.data());
        NC1HWC2_int8_to_NCHW_int8(src.data(), native, C, H, W, got.data());
        ASSERT_EQ(got, want) << "N " << N << " C " << C << " C1 " << C1 << " H " << H << " W " << W << " C2 " << C2;
    }
}

// The detector's three outputs at 640 x 480 (C2 16, one spare channel in the
// last group) against the reference.
TEST(ProgramConvertInt8, DetectorOutputsMatchReference) {
    std::mt19937 rng(7);
    const int grids[3][2] = {{60, 80}, {30, 40}, {15, 20}};
    for (const auto &g : grids) {
        const uint32_t native[5] = {1, 16, static_cast<uint32_t>(g[0]), static_cast<uint32_t>(g[1]), 16};
        std::vector<int8_t> src(16u * 16u * g[0] * g[1]);
        for (int8_t &v : src) v = static_cast<int8_t>(rng());
        // The output has 255 bytes a pixel where the source has 256: the 60 x 80 grid turns 1 228
        // 800 bytes into 1 224 000.
        std::vector<int8_t> want(255u * g[0] * g[1]), got(want.size());
        reference_int8(src.data(), native, 255, g[0], g[1], want.data());
        NC1HWC2_int8_to_NCHW_int8(src.data(), native, 255, g[0], g[1], got.data());
        EXPECT_EQ(got, want) << g[0] << "x" << g[1];
    }
}

// The mix of float and double and the order of steps matter, because the tests compare exact bytes
// and the last cast cuts off the fraction: a tiny rounding difference can change the byte. For q
// equal to zp, d is 0, e is 1, p is 0.5 and v is 127.5, which gives 127.
uint8_t reference_squash(int8_t q, int32_t zp, float scale) {
    float d = static_cast<float>(static_cast<int32_t>(q) - zp);
    float e = expf(-(scale * d));
    float p = static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
    float v = p * 255.0f;
    return static_cast<uint8_t>(v);
}

TEST(ProgramConvertFloat, ValueTable) {
    struct ValueCase {
        const char *name;
        int8_t q;
        int32_t zp;
        float scale;
        uint8_t expected;
    };
    // The two large rows pass the limits of float: a difference of 255 makes expf(-255) underflow
    // to 0 and gives 255, while -255 makes expf(255) infinite and gives 0.
    const std::vector<ValueCase> cases = {
        {"q at zp", -128, -128, 0.00392157f, 127},
        {"q at zp, zp 0", 0, 0, 0.5f, 127},
        {"large positive", 127, -128, 1.0f, 255},
        {"large negative", -128, 127, 1.0f, 0},
        {"logit 1", 10, 0, 0.1f, 186},  // 255 / (1 + e^-1) = 186.4
        {"logit -1", -10, 0, 0.1f, 68},  // 255 / (1 + e) = 68.6
    };
    for (const ValueCase &c : cases) {
        uint8_t out[2] = {0xee, 0xee};
        NC1HWC2_int8_to_NCHW_float(&c.q, 1, c.zp, c.scale, out);
        EXPECT_EQ(out[0], c.expected) << c.name;
        EXPECT_EQ(out[1], 0xee) << c.name << ": wrote past n_elems";
    }
}

// Short outputs take one expf per value, long ones a table: both must give
// the formula's bytes, in memory order.
TEST(ProgramConvertFloat, MatchesReferenceShortAndLong) {
    std::mt19937 rng(11);
    const uint32_t lengths[] = {1, 5, 1000, 1023, 1024, 5000};
    // The first pair maps q onto about 0..1, so its bytes stay within 127..186; the scale 2.5
    // pushes values far from the zero point to 0 or 255.
    const std::pair<int32_t, float> quant[] = {{-128, 0.00392157f}, {0, 0.1f}, {17, 0.03f}, {-3, 2.5f}};
    for (uint32_t n : lengths) {
        for (const auto &qp : quant) {
            std::vector<int8_t> src(n);
            for (int8_t &v : src) v = static_cast<int8_t>(rng());
            std::vector<uint8_t> got(n + 8, 0xee);
            NC1HWC2_int8_to_NCHW_float(src.data(), n, qp.first, qp.second, got.data());
            for (uint32_t j = 0; j < n; ++j)
                ASSERT_EQ(got[j], reference_squash(src[j], qp.first, qp.second)) << "n " << n << " j " << j;
            for (uint32_t j = n; j < n + 8; ++j) ASSERT_EQ(got[j], 0xee) << "n " << n;
        }
    }
}

}  // namespace
