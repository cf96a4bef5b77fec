// SPDX-License-Identifier: MIT
// The channels as bring-up configures them, seen through what they do:
// the camera's frame size, format and depth, the encoder's queue and
// quality, the overlay's alpha values.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg_image.h"
#include "media_test_board.h"

using namespace testing_support;
using namespace media_test;

namespace {

const auto *const kEnv = testing::AddGlobalTestEnvironment(new MediaUp);

TEST(MediaChannels, CameraGives640x480Nv12AndLetsTheUserHoldThree) {
    VIDEO_FRAME_INFO_S held[3] = {};
    for (auto &f : held) {
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &f, -1), 0);
        EXPECT_EQ(f.stVFrame.u32Width, 640u);
        EXPECT_EQ(f.stVFrame.u32Height, 480u);
        EXPECT_EQ(f.stVFrame.enPixelFormat, RK_FMT_YUV420SP);
    }
    VIDEO_FRAME_INFO_S more = {};
    EXPECT_NE(RK_MPI_VI_GetChnFrame(0, 1, &more, 100), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &held[0]), 0);
    EXPECT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &more, -1), 0);
    EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &more), 0);
    for (int i = 1; i < 3; ++i) EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &held[i]), 0);
}

// Sends one frame; gives the send's result.
int send_one_frame() {
    VIDEO_FRAME_INFO_S frame = {};
    if (RK_MPI_VI_GetChnFrame(0, 1, &frame, -1) != 0) return -1;
    int ret = RK_MPI_VENC_SendFrame(0, &frame, 0);
    RK_MPI_VI_ReleaseChnFrame(0, 1, &frame);
    return ret;
}

TEST(MediaChannels, EncoderKeepsTwoPicturesAndRefusesAThird) {
    drain_pictures();
    EXPECT_EQ(send_one_frame(), 0);
    EXPECT_EQ(send_one_frame(), 0);
    EXPECT_NE(send_one_frame(), 0);
    EXPECT_EQ(sim::encoder_counts().queued, 2u);
    drain_pictures();
}

// The first two luminance quantisation values of a JPEG picture.
std::vector<int> luma_quant_head(const std::string &jpeg) {
    for (size_t i = 0; i + 6 < jpeg.size(); ++i) {
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xDB &&
            (static_cast<uint8_t>(jpeg[i + 4]) & 0x0F) == 0)
            return {static_cast<uint8_t>(jpeg[i + 5]), static_cast<uint8_t>(jpeg[i + 6])};
    }
    return {};
}

TEST(MediaChannels, EncoderUsesQuality80) {
    drain_pictures();
    encode_one_frame();
    unsigned char *addr = nullptr;
    int len = 0;
    ASSERT_EQ(rk_preview_jpeg_get(&addr, &len), 0);
    std::string jpeg(reinterpret_cast<char *>(addr), len);
    EXPECT_EQ(rk_preview_jpeg_release(), 0);
    // The standard luminance table (16, 11, ...) scaled to quality 80.
    EXPECT_EQ(luma_quant_head(jpeg), (std::vector<int>{6, 4}));
}

// Pixels with the alpha bit set show at half strength (foreground alpha
// 128); pixels without it do not show at all (background alpha 0).
TEST(MediaChannels, OverlayBlendsHalfAndHidesPixelsWithoutAlpha) {
    drain_pictures();
    RGN_CANVAS_INFO_S info = {};
    ASSERT_EQ(RK_MPI_RGN_GetCanvasInfo(0, &info), 0);
    uint16_t *canvas = reinterpret_cast<uint16_t *>(static_cast<uintptr_t>(info.u64VirAddr));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) canvas[y * 640 + x] = y < 240 ? 0xFFFF : 0x7FFF;
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    encode_one_frame();
    std::memset(canvas, 0, 640 * 480 * 2);
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);

    unsigned char *addr = nullptr;
    int len = 0;
    ASSERT_EQ(rk_preview_jpeg_get(&addr, &len), 0);
    RgbImage img;
    bool decoded = decode_jpeg(std::string(reinterpret_cast<char *>(addr), len), &img);
    EXPECT_EQ(rk_preview_jpeg_release(), 0);
    ASSERT_TRUE(decoded);
    for (int x = 100; x < 640; x += 50) {
        const uint8_t *top = img.at(x, 120), *bottom = img.at(x, 360);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(top[c], 128, 20) << "x " << x;
            EXPECT_LE(bottom[c], 30) << "x " << x;
        }
    }
}

}  // namespace
