// SPDX-License-Identifier: MIT
// The whole media path once: camera frame -> encoder -> JPEG picture.
#include <string>

#include "jpeg_image.h"
#include "sim_media_fixture.h"

namespace {

using simtest::Media;

// Takes one camera frame through the encoder and decodes the resulting JPEG to check its size. The
// camera frame goes back as soon as it has been sent, before the stream is fetched.
TEST_F(Media, FrameBecomesDecodablePicture) {
    bring_up_camera();
    bring_up_encoder();
    bring_up_region();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    ASSERT_NE(frame.stVFrame.pMbBlk, nullptr);
    EXPECT_NE(RK_MPI_MB_Handle2PhysAddr(frame.stVFrame.pMbBlk), 0u);
    ASSERT_EQ(RK_MPI_VENC_SendFrame(0, &frame, 0), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);

    VENC_PACK_S pack{};
    VENC_STREAM_S stream{};
    stream.pstPack = &pack;
    ASSERT_EQ(RK_MPI_VENC_GetStream(0, &stream, 0), 0);
    // These bytes belong to the stream's block, so they are copied into a string and decoded
    // before ReleaseStream gives it back.
    auto *bytes = static_cast<const char *>(RK_MPI_MB_Handle2VirAddr(pack.pMbBlk));
    ASSERT_NE(bytes, nullptr);
    testing_support::RgbImage img;
    ASSERT_TRUE(testing_support::decode_jpeg(std::string(bytes, pack.u32Len), &img));
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 480);
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(0, &stream), 0);
}

}  // namespace
