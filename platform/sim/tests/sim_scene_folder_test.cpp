// SPDX-License-Identifier: MIT
// A folder of JPEG pictures as the camera's view: name order, looping,
// scaled to cover 640 x 480 and cropped around the centre.
#include <string>
#include <vector>

#include "encoder_jpeg.h"
#include "sim_media_fixture.h"
#include "sim_palette.h"
#include "sim_scene_test_util.h"

namespace {

using simtest::frame_rgb;
using simtest::Media;
using simtest::TempDir;

// A w x h JPEG whose columns [band_x0, band_x1) are `band` and the rest `outer`.
std::string banded_jpeg(int w, int h, int band_x0, int band_x1, const sim::PaletteColour &band,
                        const sim::PaletteColour &outer) {
    std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const sim::PaletteColour &c = (x >= band_x0 && x < band_x1) ? band : outer;
            uint8_t *p = &argb[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    }
    std::vector<uint8_t> out(argb.size());
    size_t len = 0;
    EXPECT_TRUE(sim::jpeg_compress_argb(argb.data(), w, h, 90, out.data(), out.size(), &len));
    return std::string(reinterpret_cast<char *>(out.data()), len);
}

using JpegFolder = Media;

TEST_F(JpegFolder, PicturesLoopInNameOrderCoveringTheFrame) {
    TempDir dir;
    const sim::PaletteColour &red = sim::kPalette[0], &green = sim::kPalette[1], &blue = sim::kPalette[2];
    // Small: scaled up to fill the frame.
    dir.write("a.jpg", banded_jpeg(160, 120, 0, 160, red, red));
    // Wide 1280 x 480: only the middle 640 columns fit the 4:3 frame.
    dir.write("b.JPEG", banded_jpeg(1280, 480, 320, 960, green, blue));
    dir.write("c.jpg", "this is not a JPEG picture");
    dir.write("notes.txt", "ignored");
    setenv("VISIOND_SIM_SCENE", dir.path().c_str(), 1);
    bring_up_camera();

    for (int i = 0; i < 6; ++i) {
        VIDEO_FRAME_INFO_S frame{};
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
        uint32_t picture = frame.stVFrame.u32TimeRef % 3;
        SCOPED_TRACE(picture);
        auto rgb = frame_rgb(frame);
        for (auto pt : {std::pair<int, int>{4, 4}, {320, 240}, {635, 475}}) {
            uint8_t p[3];
            rgb.rgb(pt.first, pt.second, p);
            if (picture < 2) {  // red, then the green middle of the wide one
                EXPECT_EQ(sim::palette_match(p[0], p[1], p[2]), static_cast<int>(picture));
            } else {  // undecodable: plain grey
                EXPECT_NEAR(p[0], sim::kBackgroundGrey, 3);
                EXPECT_NEAR(p[2], sim::kBackgroundGrey, 3);
            }
        }
        ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    }
}

TEST_F(JpegFolder, FolderWithoutPicturesKeepsTheChannelOff) {
    TempDir dir;
    dir.write("readme.txt", "no pictures");
    setenv("VISIOND_SIM_SCENE", dir.path().c_str(), 1);
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    VI_DEV_ATTR_S dev{};
    VI_DEV_BIND_PIPE_S bind{};
    VI_CHN_ATTR_S attr = simtest::camera_attr();
    ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), 0);
    ASSERT_EQ(RK_MPI_VI_EnableDev(0), 0);
    ASSERT_EQ(RK_MPI_VI_SetDevBindPipe(0, &bind), 0);
    ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &attr), 0);
    EXPECT_NE(RK_MPI_VI_EnableChn(0, 1), 0);
}

}  // namespace
