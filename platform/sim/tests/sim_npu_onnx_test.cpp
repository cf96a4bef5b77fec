// SPDX-License-Identifier: MIT
// ONNX networks behind the simulated NPU: what the queries report, the
// quantised and packed outputs of a run, and every file the runtime must
// refuse with a reason (wrong form, cut, corrupt, free input size).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "npu_control.h"
#include "npu_tensors.h"
#include "onnx_model.h"
#include "rknn_api.h"
#include "sim_npu_helpers.h"

// Loads tiny ONNX networks through the rknn calls and checks what comes back against values worked
// out here. The two run tests fill the input memory, call rknn_run and compare the output bytes
// with results computed from weight and bias, so those two formulas must match the numbers stored
// in the model files. The refusal test writes one unusable file after another to the same path and
// expects rknn_init to fail, with the reason then read from visiond_npu_refusal. Builds without
// ONNX support skip the run tests and take a shorter list of refusals.
extern "C" const char *visiond_npu_refusal(void);

namespace {

using npu_test::LoadedModel;
using npu_test::TempDir;

std::string data_path(const std::string &name) { return std::string(VISIOND_SOURCE_DIR) + "/platform/sim/tests/data/" + name; }

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Truncation matters because the refusal cases reuse one path: a shorter case must not keep the
// tail of a longer one.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// The weights of the tiny test networks (tools/train/make_test_models.py).
float weight(int c, int k) { return static_cast<float>(((c * 3 + k) % 7) - 3) * 0.5f; }
float bias(int c) { return static_cast<float>((c % 5) - 2) * 0.25f; }

TEST(SimNpuOnnx, DetectorFormIsReportedAndItsOutputsQuantisedAndPacked) {
    if (!sim::onnx_supported()) GTEST_SKIP() << "built without OpenCV DNN";
    LoadedModel m(data_path("tiny-detector.onnx"));
    ASSERT_NE(m.ctx, 0u) << visiond_npu_refusal();
    EXPECT_EQ(m.input.dims[1], 480u);
    EXPECT_EQ(m.input.dims[2], 640u);
    EXPECT_EQ(m.input.dims[3], 3u);
    EXPECT_EQ(m.input.w_stride, 640u);
    ASSERT_EQ(m.outputs.size(), 3u);
    const uint32_t grid[3][2] = {{60, 80}, {30, 40}, {15, 20}};
    for (uint32_t k = 0; k < 3; ++k) {
        const rknn_tensor_attr &a = m.outputs[k];
        EXPECT_EQ(a.fmt, static_cast<uint32_t>(RKNN_TENSOR_NC1HWC2));
        EXPECT_EQ(a.dims[1], 3u) << "33 channels in groups of 16";
        EXPECT_EQ(a.dims[2], grid[k][0]);
        EXPECT_EQ(a.dims[3], grid[k][1]);
        EXPECT_EQ(a.dims[4], 16u);
        // n_elems counts the 33 real channels only: 158400 for the 60 x 80 grid, while the buffer
        // holds 48 slots per cell.
        EXPECT_EQ(a.n_elems, 33u * grid[k][0] * grid[k][1]);
        // Zero point -128 and scale 1/255 spread a sigmoid value over the whole int8 range: 0
        // becomes -128 and 1 becomes 127.
        EXPECT_EQ(a.zp, -128);
        EXPECT_FLOAT_EQ(a.scale, 1.0f / 255.0f);
    }

    // A picture of one colour: every cell of every stride sees the same
    // means, so channel c everywhere is sigmoid(W[c] . rgb + B[c]).
    const uint8_t rgb[3] = {200, 40, 120};
    uint8_t *in = m.input_bytes();
    for (size_t p = 0; p < 640u * 480u; ++p) std::memcpy(in + 3 * p, rgb, 3);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    for (uint32_t k = 0; k < 3; ++k) {
        const rknn_tensor_attr &a = m.outputs[k];
        sim::OutputShape s{33, a.dims[2], a.dims[3], 3, 16, false};
        // Slots 33 to 47 are the padding of the third group; they must read -128, the byte for a
        // value of zero.
        for (int c = 0; c < 48; ++c) {
            float z = bias(c % 33);
            for (int ch = 0; ch < 3; ++ch) z += weight(c % 33, ch) * (rgb[ch] / 255.0f);
            const float p = 1.0f / (1.0f + std::exp(-z));
            // For channel 0 the weights are -1.5, -1 and -0.5 and the bias is -0.5, so z is about
            // -2.07, p about 0.112, and the byte 29 - 128 = -99.
            const int want = c < 33 ? static_cast<int>(std::lround(p * 255.0f)) - 128 : -128;
            for (uint32_t row : {0u, a.dims[2] - 1}) {
                const int8_t got = m.output(k)[sim::native_offset(s, static_cast<uint32_t>(c), row, a.dims[3] / 2)];
                EXPECT_NEAR(got, want, 1) << "output " << k << " channel " << c << " row " << row;
            }
        }
    }
}

TEST(SimNpuOnnx, ClassifierFormHasOneOutputOfItsClasses) {
    if (!sim::onnx_supported()) GTEST_SKIP() << "built without OpenCV DNN";
    LoadedModel m(data_path("tiny-classifier.onnx"));
    ASSERT_NE(m.ctx, 0u) << visiond_npu_refusal();
    EXPECT_EQ(m.input.dims[1], 224u);
    EXPECT_EQ(m.input.dims[2], 224u);
    ASSERT_EQ(m.outputs.size(), 1u);
    EXPECT_EQ(m.outputs[0].n_elems, 6u);
    std::memset(m.input_bytes(), 255, 224 * 224 * 3);
    ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    // softmax of W^T (1, 1, 1) + B: the class with the largest logit wins.
    std::vector<float> logit(6);
    // Class 4 wins with a logit of 1.5, closely ahead of class 1 with 1.25.
    int best = 0;
    for (int c = 0; c < 6; ++c) {
        logit[c] = bias(c) + weight(c, 0) + weight(c, 1) + weight(c, 2);
        if (logit[c] > logit[best]) best = c;
    }
    // Strict comparison keeps the lower class on a tie, so the output must hold classes 1 and 4
    // apart for this to pass.
    int got_best = 0;
    for (int c = 1; c < 6; ++c)
        if (m.output(0)[c] > m.output(0)[got_best]) got_best = c;
    EXPECT_EQ(got_best, best);
}

struct Refusal {
    const char *name;
    std::string bytes;
    const char *reason_part;
};

TEST(SimNpuOnnx, FilesOfAnotherFormCutOrCorruptAreRefusedWithAReason) {
    const std::string good = read_file(data_path("tiny-detector.onnx"));
    ASSERT_GT(good.size(), 500u);
    std::string corrupt = good;
    // The first two bytes and the length stay as they were, so the damage lies inside the content.
    for (size_t i = 2; i < 40; ++i) corrupt[i] = static_cast<char>(0xff);
    std::vector<Refusal> cases = {
        {"cut in half", good.substr(0, good.size() / 2), "cut short or corrupt"},
        {"bytes overwritten", corrupt, "cut short or corrupt"},
        {"empty file", "", "neither"},
        {"board NPU model", "RKNN\x01\x00 converted", "converted for the board's NPU"},
    };
    if (sim::onnx_supported()) {
        cases.push_back({"single-output YOLOv5 export", read_file(data_path("single-output.onnx")),
                         "1 output 1 x 25200 x 85 (the single-output YOLOv5 export"});
        cases.push_back({"outputs without the sigmoid", read_file(data_path("raw-heads.onnx")), "through the sigmoid"});
        cases.push_back({"free input size", read_file(data_path("free-size.onnx")), "free size ('height')"});
    } else {
        cases.push_back({"no OpenCV", good, "without OpenCV's DNN module"});
    }
    TempDir dir;
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("model.rknn");
        write_file(path, c.bytes);
        // Starts non-zero so that the check below proves a failed rknn_init clears the handle.
        rknn_context ctx = 123;
        EXPECT_EQ(rknn_init(&ctx, const_cast<char *>(path.c_str()), 0, 0, nullptr), RKNN_ERR_MODEL_INVALID);
        EXPECT_EQ(ctx, 0u);
        const std::string reason = visiond_npu_refusal();
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
        // This check hangs on the case's name; renaming the case would silently drop it.
        if (std::string(c.name).find("YOLOv5") != std::string::npos) {
            EXPECT_NE(reason.find("three outputs, one per stride 8, 16, 32"), std::string::npos) << reason;
        }
    }
    EXPECT_EQ(sim::npu_live_contexts(), 0u);
}

}  // namespace
