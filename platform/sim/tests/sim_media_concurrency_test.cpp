// SPDX-License-Identifier: MIT
// The media calls used the way the service uses them, all at once: a
// capture thread, a stage thread per frame that draws, sends and releases,
// and web workers fetching pictures. Nothing may be refused, lost or held
// at the end (and the sanitizer builds run this too).
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "jpeg_image.h"
#include "sim_media_fixture.h"

namespace {

using simtest::Media;

using Concurrency = Media;

// One stage: drop an unfetched picture, draw a box, send, release.
void stage(VIDEO_FRAME_INFO_S frame, int n, std::atomic<int> *failures) {
    VENC_PACK_S pack{};
    VENC_STREAM_S waiting{&pack, 0, 0};
    if (RK_MPI_VENC_GetStream(0, &waiting, 0) == 0 && RK_MPI_VENC_ReleaseStream(0, &waiting) != 0) ++*failures;
    RGN_CANVAS_INFO_S info{};
    if (RK_MPI_RGN_GetCanvasInfo(0, &info) != 0) ++*failures;
    auto *canvas = reinterpret_cast<uint16_t *>(static_cast<uintptr_t>(info.u64VirAddr));
    std::memset(canvas, 0, 640 * 480 * 2);
    for (int x = 0; x < 100; ++x) canvas[(n % 400) * 640 + x] = 0xFFFF;
    if (RK_MPI_RGN_UpdateCanvas(0) != 0) ++*failures;
    if (RK_MPI_VENC_SendFrame(0, &frame, 0) != 0) ++*failures;
    if (RK_MPI_VI_ReleaseChnFrame(0, 1, &frame) != 0) ++*failures;
}

TEST_F(Concurrency, CaptureStagesAndFetchesRunTogether) {
    bring_up_camera();
    bring_up_encoder();
    bring_up_region();
    std::atomic<bool> running{true};
    std::atomic<int> failures{0}, fetched{0}, bad_pictures{0};
    std::mutex venc_mtx;  // the service's preview lock: one fetch at a time
    std::vector<std::thread> web;
    for (int w = 0; w < 3; ++w) {
        web.emplace_back([&] {
            while (running) {
                std::lock_guard<std::mutex> lock(venc_mtx);
                VENC_PACK_S pack{};
                VENC_STREAM_S stream{&pack, 0, 0};
                if (RK_MPI_VENC_GetStream(0, &stream, 200) != 0) continue;
                auto *p = static_cast<const char *>(RK_MPI_MB_Handle2VirAddr(pack.pMbBlk));
                testing_support::RgbImage img;
                if (!p || !testing_support::decode_jpeg(std::string(p, pack.u32Len), &img) || img.width != 640)
                    ++bad_pictures;
                ++fetched;
                if (RK_MPI_VENC_ReleaseStream(0, &stream) != 0) ++failures;
            }
        });
    }
    std::thread post;
    for (int n = 0; n < 60; ++n) {
        VIDEO_FRAME_INFO_S frame{};
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
        if (post.joinable()) post.join();
        post = std::thread(stage, frame, n, &failures);
    }
    post.join();
    running = false;
    for (auto &t : web) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_pictures, 0);
    EXPECT_GT(fetched, 0);
    sim::CameraCounts cam = sim::camera_counts();
    EXPECT_EQ(cam.taken, 60u);
    EXPECT_EQ(cam.released, 60u);
    EXPECT_EQ(cam.held, 0u);
    sim::EncoderCounts enc = sim::encoder_counts();
    EXPECT_EQ(enc.encoded, 60u);
    EXPECT_EQ(enc.refused, 0u);
    EXPECT_EQ(enc.held, 0u);
}

}  // namespace
