// SPDX-License-Identifier: MIT
// One more JPEG encode of a camera picture with the simulated board's
// encoder (libjpeg-turbo through sim::jpeg_compress_argb, quality 80 as the
// service sets it, the library's default 4:2:0 sampling): the cost a second
// encode per frame would add, the baseline bench/rtsp_cpu_bench.sh sets
// the RTSP clients' cost against. The picture is a real one from the board
// (the JPEG file given as the first argument, e.g. /api/jpeg's), decoded
// once; then
//   jpeg:         the JPEG step alone, from the picture's RGB;
//   encoder_path: what the simulated encoder does per frame, the NV12 frame
//                 to RGB (libyuv) and the JPEG step.
// Usage: rtsp_encode_bench PICTURE.jpg [benchmark options]
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <libyuv.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder_jpeg.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kQuality = 80;  // the encoder channel's fixed quality

std::vector<uint8_t> bgrx;  // the picture, 4 bytes a pixel (B, G, R, X)
std::vector<uint8_t> nv12;  // the same as the camera's NV12 frame

// Decodes a 640 x 480 JPEG to BGRX; false when it is not one.
bool load_picture(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (jpeg.empty()) return false;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);  // a bad file ends the program: fine for a benchmark
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&cinfo);
    const bool fits = cinfo.output_width == kWidth && cinfo.output_height == kHeight;
    if (fits) {
        bgrx.resize(static_cast<size_t>(kWidth) * kHeight * 4);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = bgrx.data() + static_cast<size_t>(cinfo.output_scanline) * kWidth * 4;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    if (!fits) return false;
    nv12.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    libyuv::ARGBToNV12(bgrx.data(), kWidth * 4, nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth, kWidth,
                       kHeight);
    return true;
}

void BM_jpeg(benchmark::State &state) {
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3 / 2);  // the channel's buffer size
    size_t len = 0;
    for (auto _ : state) {
        if (!sim::jpeg_compress_argb(bgrx.data(), kWidth, kHeight, kQuality, out.data(), out.size(), &len)) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(len);
    }
    state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_jpeg);

void BM_encoder_path(benchmark::State &state) {
    std::vector<uint8_t> argb(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    size_t len = 0;
    for (auto _ : state) {
        libyuv::NV12ToARGB(nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth, argb.data(), kWidth * 4,
                           kWidth, kHeight);
        if (!sim::jpeg_compress_argb(argb.data(), kWidth, kHeight, kQuality, out.data(), out.size(), &len)) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(len);
    }
    state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_encoder_path);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2 || !load_picture(argv[1])) {
        std::fprintf(stderr, "usage: rtsp_encode_bench PICTURE.jpg (640 x 480) [benchmark options]\n");
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
