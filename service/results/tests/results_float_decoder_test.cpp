// SPDX-License-Identifier: MIT
// post_process against the float decoder that the benchmarks measure it
// against: the same detections, record for record, on every benchmark frame.
#include <gtest/gtest.h>

#include "decoder_frames.h"
#include "float_decoder.h"
#include "globals.h"
#include "post_process.h"

using namespace results_test;

namespace {

std::string describe(const std::vector<__detect_result_t> &r) {
    std::string s;
    for (const __detect_result_t &d : r)
        s += "[" + std::to_string(d.class_id) + " " + std::to_string(d.score) + " " + std::to_string(d.left) + " " +
             std::to_string(d.top) + " " + std::to_string(d.right) + " " + std::to_string(d.bottom) + "]";
    return s;
}

TEST(FloatDecoder, SameDetectionsAsPostProcessOnEveryBenchmarkFrame) {
    num_labels = kFrameClasses;
    FloatDecoder reference;
    for (DecoderFrame &f : decoder_frames()) {
        SCOPED_TRACE(f.name);
        const std::vector<__detect_result_t> got = post_process(f.t.pointers(), 640, 480, f.t.attrs);
        const std::vector<__detect_result_t> want = reference.decode(f.t.pointers(), 640, 480, f.t.attrs, kFrameClasses);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(describe(got), describe(want));
    }
}

}  // namespace
