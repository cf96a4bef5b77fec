// SPDX-License-Identifier: MIT
// The simulated NPU running the demo detector (board/models/yolov5-shapes.onnx)
// against OpenCV running the same network directly, in one run, on one
// thread each (the simulated NPU's default):
//   BM_SimulatedNpuRun   rknn_run: the RGB input memory to an NCHW float
//                        input, the network, every output quantised to int8
//                        and packed in NC1HWC2
//   BM_OpenCvDirect      blobFromImage of the same RGB picture, the network,
//                        float outputs (what a PC program would do)
//   BM_OpenCvDirectKeptBlob  the same with the input blob kept between runs
// The difference is the quantise-and-pack overhead of the simulated NPU.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rknn_api.h"
#include "scene.h"
#include "sim_palette.h"

namespace {

const std::string kModel = std::string(VISIOND_SOURCE_DIR) + "/board/models/yolov5-shapes.onnx";

// An RGB picture of the built-in scene's rectangles on grey.
std::vector<uint8_t> scene_rgb() {
    std::vector<uint8_t> rgb(640 * 480 * 3, sim::kBackgroundGrey);
    for (const sim::PlacedRect &r : sim::scene_rects_at(sim::scene_builtin(), 0))
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) {
                uint8_t *p = &rgb[(static_cast<size_t>(y) * 640 + x) * 3];
                p[0] = sim::kPalette[r.cls].r, p[1] = sim::kPalette[r.cls].g, p[2] = sim::kPalette[r.cls].b;
            }
    return rgb;
}

void BM_SimulatedNpuRun(benchmark::State &state) {
    setenv("VISIOND_SIM_NPU_THREADS", "1", 1);
    rknn_context ctx = 0;
    if (rknn_init(&ctx, const_cast<char *>(kModel.c_str()), 0, 0, nullptr) != 0) {
        state.SkipWithError("cannot load the demo detector");
        return;
    }
    rknn_tensor_attr in{};
    rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &in, sizeof in);
    in.type = RKNN_TENSOR_UINT8;
    in.fmt = RKNN_TENSOR_NHWC;
    rknn_tensor_mem *in_mem = rknn_create_mem(ctx, in.size_with_stride);
    rknn_set_io_mem(ctx, in_mem, &in);
    std::vector<rknn_tensor_mem *> outs;
    for (uint32_t i = 0; i < 3; ++i) {
        rknn_tensor_attr a{};
        a.index = i;
        rknn_query(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &a, sizeof a);
        outs.push_back(rknn_create_mem(ctx, a.size_with_stride));
        rknn_set_io_mem(ctx, outs.back(), &a);
    }
    const std::vector<uint8_t> rgb = scene_rgb();
    std::memcpy(in_mem->virt_addr, rgb.data(), rgb.size());
    for (auto _ : state) benchmark::DoNotOptimize(rknn_run(ctx, nullptr));
    rknn_destroy_mem(ctx, in_mem);
    for (auto *m : outs) rknn_destroy_mem(ctx, m);
    rknn_destroy(ctx);
}
BENCHMARK(BM_SimulatedNpuRun)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_OpenCvDirect(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(kModel);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
    std::vector<uint8_t> rgb = scene_rgb();
    cv::Mat picture(480, 640, CV_8UC3, rgb.data());
    std::vector<cv::Mat> outs;
    for (auto _ : state) {
        cv::Mat blob = cv::dnn::blobFromImage(picture, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false);
        net.setInput(blob);
        net.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
    }
}
BENCHMARK(BM_OpenCvDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The fastest direct use: the input blob kept from run to run, as the
// simulated NPU keeps its own.
void BM_OpenCvDirectKeptBlob(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(kModel);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
    std::vector<uint8_t> rgb = scene_rgb();
    cv::Mat picture(480, 640, CV_8UC3, rgb.data());
    cv::Mat blob;
    std::vector<cv::Mat> outs;
    for (auto _ : state) {
        cv::dnn::blobFromImage(picture, blob, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false);
        net.setInput(blob);
        net.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
    }
}
BENCHMARK(BM_OpenCvDirectKeptBlob)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
