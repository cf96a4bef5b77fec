// SPDX-License-Identifier: MIT
// Randomised decoding: random tensors, quantisation parameters, sizes,
// record counts, buffer lengths and label counts. Every buffer is exactly as
// long as its record says, so a read beyond it shows under the address
// sanitizer. Inputs that fit are compared with a plain transcription of the
// decoding rules (no block scan, full suppression, recursive sort), which
// checks the decoder's shortcuts; all results must keep the record ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "globals.h"
#include "post_process.h"

namespace {

// ---- the rules, written out plainly ----

void plain_sort(std::vector<float> &s, int left, int right, std::vector<int> &ix) {
    // With no candidates the first call has right = -1 and returns here, before s[left] is read.
    if (left >= right) return;
    const float key = s[left];
    const int key_index = ix[left];
    int low = left, high = right;
    // Lifting the key out leaves a hole at low. Each scan finds a value on the wrong side, moves
    // it into the hole and so opens a new hole at the other end. Values equal to the key stay on
    // their side, which fixes the order of ties.
    while (low < high) {
        while (low < high && s[high] <= key) --high;
        s[low] = s[high], ix[low] = ix[high];
        while (low < high && s[low] >= key) ++low;
        s[high] = s[low], ix[high] = ix[low];
    }
    s[low] = key, ix[low] = key_index;
    plain_sort(s, left, low - 1, ix);
    plain_sort(s, low + 1, right, ix);
}

int plain_clamp(float v, int limit) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(v > 0)) return 0;
    // The limit is applied while the value is still a float, because converting infinity or a huge
    // float to int is undefined.
    return static_cast<int>(std::min(v, static_cast<float>(limit - 1)));
}

// Does no bounds checks of its own: the caller must first establish that three non-null buffers
// cover C classes. Candidates are collected in the order output, anchor, row, column, which is
// also the starting order for the sort.
std::vector<__detect_result_t> plain_decode(const std::vector<int8_t *> &out, int width, int height,
                                            const std::vector<rknn_tensor_attr> &attrs, int C) {
    std::vector<float> boxes, probs;
    std::vector<int> classes;
    const int strides[3] = {8, 16, 32};
    for (int k = 0; k < 3; ++k) {
        const int s = strides[k], gw = width / s, gh = height / s, L = gw * gh;
        const float zp = static_cast<float>(attrs[k].zp), scale = attrs[k].scale;
        auto deq = [&](int8_t q) { return (static_cast<float>(q) - zp) * scale; };
        const float t = 0.25f / scale + zp;
        // With scale 1/64 and zero point 0, t is 16 and bytes from 16 up pass. A scale of 0 gives
        // infinity and a NaN scale gives NaN; both fail the two comparisons and end at 127, so the
        // cast sees only values in range.
        const int qt = t <= -128.0f ? -128 : t < 127.0f ? static_cast<int>(t) : 127;
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < gh; ++i)
                for (int j = 0; j < gw; ++j) {
                    // Each anchor has C + 5 planes of L cells. For C = 3 on an 80 x 60 grid,
                    // anchor 1, channel 4, row 10, column 20 is at (8 + 4) * 4800 + 820 = 58420.
                    auto at = [&](int c) { return out[k][static_cast<size_t>(a * (C + 5) + c) * L + i * gw + j]; };
                    if (at(4) < qt) continue;
                    int8_t best = at(5);
                    int cls = 0;
                    // The maximum is taken on the raw bytes, so under a negative scale it is not
                    // the largest dequantised score. The strict comparison leaves a tie with the
                    // lower class.
                    for (int c = 1; c < C; ++c)
                        if (at(5 + c) > best) best = at(5 + c), cls = c;
                    const float p = deq(at(4)) * deq(best);
                    // The negated test also drops a NaN product, which would otherwise upset the
                    // sort's comparisons.
                    if (!(p > 0.25f)) continue;
                    const float tx = deq(at(0)), ty = deq(at(1)), tw = deq(at(2)), th = deq(at(3));
                    const float w = static_cast<float>(yolo_anchors[2 * (3 * k + a)]) * ((2 * tw) * (2 * tw));
                    const float h = static_cast<float>(yolo_anchors[2 * (3 * k + a) + 1]) * ((2 * th) * (2 * th));
                    const float cx = (j + (2 * tx - 0.5f)) * s, cy = (i + (2 * ty - 0.5f)) * s;
                    boxes.insert(boxes.end(), {cx - w * 0.5f, cy - h * 0.5f, w, h});
                    probs.push_back(p);
                    classes.push_back(cls);
                }
    }
    const int n = static_cast<int>(probs.size());
    std::vector<int> ix(n);
    for (int i = 0; i < n; ++i) ix[i] = i;
    // Sorting moves probs and ix together but leaves boxes and classes in decode order. From here
    // on probs is read by rank p, the other two through ix[p].
    plain_sort(probs, 0, n - 1, ix);
    suppress_overlaps(n, boxes, classes, ix);  // the full walk, no keep limit
    std::vector<__detect_result_t> r;
    for (int p = 0; p < n; ++p) {
        if (ix[p] == -1 || r.size() == 8) continue;
        const float *b = &boxes[4 * ix[p]];
        const float v = probs[p] * 255.0f;
        r.push_back({classes[ix[p]], v >= 255.0f ? 255 : static_cast<int>(v), plain_clamp(b[0], width),
                     plain_clamp(b[1], height), plain_clamp(b[0] + b[2], width), plain_clamp(b[1] + b[3], height)});
    }
    return r;
}

// ---- random inputs ----

struct Trial {
    int width, height, labels, tensor_classes;
    std::vector<std::vector<int8_t>> data;
    std::vector<rknn_tensor_attr> attrs;
    bool fits;  // the records cover what the labels need
};

// Half of the draws are degenerate or extreme scales; the rest lie between 1/256 and just under 2.
float random_scale(std::mt19937 &rng) {
    switch (rng() % 12) {
        case 0: return 0.0f;
        case 1: return -1.0f / (1 + rng() % 100);
        case 2: return std::numeric_limits<float>::infinity();
        case 3: return std::numeric_limits<float>::quiet_NaN();
        case 4: return 1e30f;
        case 5: return 1e-30f;
        default: return std::ldexp(1.0f + (rng() % 1000) / 1000.0f, -static_cast<int>(rng() % 9));
    }
}

Trial random_trial(std::mt19937 &rng) {
    Trial t;
    // Sizes below a stride give an empty grid and 33 or 321 leave a remainder: 33 makes 4, 2 and 1
    // cells for the three strides.
    const int sizes[] = {0, 7, 8, 31, 32, 33, 64, 100, 160, 200, 321};
    t.width = sizes[rng() % 11];
    t.height = sizes[rng() % 11];
    if (rng() % 8 == 0) t.width = t.height = 640 - 320 * static_cast<int>(rng() % 2);
    t.tensor_classes = 1 + static_cast<int>(rng() % 12);
    const int label_choice = static_cast<int>(rng() % 10);
    // Six in ten trials have matching counts, two draw -1 to 13, one has no labels and one has the
    // largest int, which tests the size arithmetic for overflow.
    t.labels = label_choice < 6 ? t.tensor_classes
               : label_choice < 8 ? static_cast<int>(rng() % 15) - 1
               : label_choice < 9 ? 0
                                  : std::numeric_limits<int>::max();
    int n_records = 3;
    if (rng() % 10 == 0) n_records = static_cast<int>(rng() % 5);
    const int strides[3] = {8, 16, 32};
    t.fits = n_records == 3 && t.labels >= 1 && t.width > 0 && t.height > 0;
    // dense random bytes on small grids; full-size frames stay sparse, as
    // the plain rules' full suppression is quadratic in the candidates
    const bool large = t.width * t.height > 100 * 100;
    const int fill_mode = large ? 1 : static_cast<int>(rng() % 3);
    const uint32_t sparse = large ? 256 : 16;
    for (int k = 0; k < n_records; ++k) {
        const int s = strides[k % 3];
        size_t n = 3 * static_cast<size_t>(t.tensor_classes + 5) * (t.width / s) * (t.height / s);
        const int len_choice = static_cast<int>(rng() % 10);
        // Leaves between 0 and n - 1 bytes, so the record is always too short for the tensor's own
        // class count.
        if (len_choice == 0 && n > 0) n -= 1 + rng() % n;
        else if (len_choice == 1) n += rng() % 50;
        // Computed in 64 bits, since the largest int plus 5 would already overflow an int.
        const uint64_t need = 3ull * (static_cast<uint64_t>(t.labels) + 5) * (t.width / s) * (t.height / s);
        if (k < 3 && (t.labels < 1 || n < need)) t.fits = false;
        std::vector<int8_t> d(n);
        for (int8_t &b : d) {
            // mostly low bytes with some high ones, so that some cells pass
            const uint32_t r = rng();
            // The random byte is taken from bits 8 to 15 because r % sparse == 0 forces the low
            // bits to zero; with sparse = 256 the low byte would be 0 each time.
            b = fill_mode == 0 ? static_cast<int8_t>(r) : (r % sparse == 0 ? static_cast<int8_t>(r >> 8) : -128);
        }
        t.data.push_back(std::move(d));
        rknn_tensor_attr a;
        // Zeroes the fields that are not set below, so that a trial depends on the seed alone.
        std::memset(&a, 0, sizeof a);
        a.n_elems = static_cast<uint32_t>(n);
        a.zp = rng() % 20 == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 401) - 200;
        a.scale = random_scale(rng);
        if (large) {  // ordinary parameters, under which the background stays below the threshold
            // A zero point from -128 to 0 with a positive scale turns the background byte -128
            // into 0 or less.
            a.zp = -static_cast<int32_t>(rng() % 129);
            a.scale = std::ldexp(1.0f + (rng() % 1000) / 1000.0f, -static_cast<int>(rng() % 9));
        }
        t.attrs.push_back(a);
    }
    return t;
}

std::string text(const std::vector<__detect_result_t> &v) {
    std::string s;
    for (const auto &r : v)
        s += std::to_string(r.class_id) + "/" + std::to_string(r.score) + "/" + std::to_string(r.left) + "," +
             std::to_string(r.top) + "," + std::to_string(r.right) + "," + std::to_string(r.bottom) + " ";
    return s;
}

TEST(DecoderFuzz, RandomTensorsStayInBoundsAndMatchThePlainRules) {
    // The fixed seed makes a trial number from a failure message reproducible. Adding or removing
    // a draw changes every later trial.
    std::mt19937 rng(20261218);
    int decoded = 0, with_records = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        Trial t = random_trial(rng);
        std::vector<int8_t *> ptrs;
        for (auto &d : t.data) ptrs.push_back(d.data());
        // Sometimes leaves fewer buffers than records; the size check in fits below accounts for
        // it.
        if (rng() % 25 == 0 && !ptrs.empty()) ptrs.pop_back();
        // The label count is not an argument of post_process but a global, so it has to be set
        // before the call.
        num_labels = t.labels;
        const auto got = post_process(ptrs, t.width, t.height, t.attrs);
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_LE(got.size(), 8u);
        for (size_t i = 0; i < got.size(); ++i) {
            const auto &r = got[i];
            ASSERT_TRUE(r.class_id >= 0 && r.class_id < t.labels) << text(got);
            // A candidate's probability is above 0.25, and 0.25 * 255 = 63.75 truncates to 63, the
            // lowest possible score.
            ASSERT_TRUE(r.score >= 63 && r.score <= 255) << text(got);
            ASSERT_TRUE(r.left >= 0 && r.left < t.width && r.right >= 0 && r.right < t.width) << text(got);
            ASSERT_TRUE(r.top >= 0 && r.top < t.height && r.bottom >= 0 && r.bottom < t.height) << text(got);
            if (i > 0) {
                ASSERT_GE(got[i - 1].score, r.score);
            }
        }
        // (an empty buffer has no address: a null pointer is refused too)
        const bool fits = t.fits && ptrs.size() >= 3 && ptrs[0] && ptrs[1] && ptrs[2];
        if (!fits) {
            ASSERT_TRUE(got.empty()) << text(got);
            continue;
        }
        ++decoded;
        with_records += !got.empty();
        // Reached only for inputs that fit, as plain_decode would read past a short buffer.
        // Comparing the texts checks count, order and every field at once.
        ASSERT_EQ(text(got), text(plain_decode(ptrs, t.width, t.height, t.attrs, t.labels)));
    }
    // the mix must exercise both sides
    EXPECT_GT(decoded, 300);
    EXPECT_GT(with_records, 100);
}

}  // namespace
