// SPDX-License-Identifier: MIT
// Shared set-up of the simulated media tests: a clean platform per test and
// the bring-up the service does, with its attribute values.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "media_control.h"
#include "rk_media.h"
#include "sim_faults.h"
#include "sim_trace.h"

namespace simtest {

// Builds fixed settings for a 640 x 480 picture and brings a simulated camera, encoder and overlay
// region into service for a test. Resets before and after each test keep media state, faults and
// environment settings from reaching the next one. bring_up_camera goes first because it
// initialises the system; bring_up_region goes after bring_up_encoder because it attaches to
// encoder channel 0. The helpers return void because a fatal assertion returns only from the
// function it is in, so the calling test goes on after one.
inline VI_CHN_ATTR_S camera_attr(uint32_t depth = 3) {
    VI_CHN_ATTR_S a{};
    a.stSize = {640, 480};
    a.enPixelFormat = RK_FMT_YUV420SP;
    a.u32Depth = depth;
    a.stFrameRate = {-1, -1};
    a.stIspOpt.u32BufCount = 3;
    a.stIspOpt.enMemoryType = 4;
    return a;
}

// The stream buffer size is that of one uncompressed 4:2:0 frame, 640 * 480 * 3 / 2 = 460800
// bytes. The virtual size equals the picture size, so rows carry no padding.
inline VENC_CHN_ATTR_S encoder_attr(uint32_t buffers = 2, uint32_t quality = 80) {
    VENC_CHN_ATTR_S a{};
    a.stVencAttr.enType = RK_VIDEO_ID_MJPEG;
    a.stVencAttr.u32BufSize = 640 * 480 * 3 / 2;
    a.stVencAttr.u32PicWidth = 640;
    a.stVencAttr.u32PicHeight = 480;
    a.stVencAttr.u32VirWidth = 640;
    a.stVencAttr.u32VirHeight = 480;
    a.stVencAttr.u32StreamBufCnt = buffers;
    a.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGFIXQP;
    a.stRcAttr.stMjpegFixQp.u32Qfactor = quality;
    return a;
}

constexpr MPP_CHN_S kVencChn{RK_ID_VENC, 0, 0};

class Media : public ::testing::Test {
protected:
    // The reset is done here as well as in TearDown because a test of another fixture may have run
    // earlier in the same process.
    void SetUp() override {
        sim::media_reset();
        sim::faults_set("");
        sim::trace_clear();
        unsetenv("VISIOND_SIM_SCENE");
        unsetenv("VISIOND_SIM_VI_PRESET");
        setenv("VISIOND_SIM_FPS", "0", 1);
    }
    void TearDown() override {
        sim::media_reset();
        sim::faults_set("");
        unsetenv("VISIOND_SIM_FPS");
        unsetenv("VISIOND_SIM_SCENE");
        unsetenv("VISIOND_SIM_VI_PRESET");
    }

    void bring_up_camera(uint32_t depth = 3) {
        ASSERT_EQ(RK_MPI_SYS_Init(), 0);
        VI_DEV_ATTR_S dev{};
        ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), 0);
        ASSERT_EQ(RK_MPI_VI_EnableDev(0), 0);
        VI_DEV_BIND_PIPE_S bind{};
        ASSERT_EQ(RK_MPI_VI_SetDevBindPipe(0, &bind), 0);
        VI_CHN_ATTR_S attr = camera_attr(depth);
        ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &attr), 0);
        ASSERT_EQ(RK_MPI_VI_EnableChn(0, 1), 0);
    }

    void bring_up_encoder(uint32_t buffers = 2) {
        VENC_CHN_ATTR_S attr = encoder_attr(buffers);
        ASSERT_EQ(RK_MPI_VENC_CreateChn(0, &attr), 0);
        VENC_RECV_PIC_PARAM_S recv{-1};
        ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), 0);
    }

    // Region 0 on encoder channel 0, foreground alpha 128, background 0.
    void bring_up_region() {
        RGN_ATTR_S attr{};
        attr.enType = OVERLAY_RGN;
        attr.unAttr.stOverlay.enPixelFmt = RK_FMT_ARGB1555;
        attr.unAttr.stOverlay.stSize = {640, 480};
        attr.unAttr.stOverlay.u32CanvasNum = 1;
        ASSERT_EQ(RK_MPI_RGN_Create(0, &attr), 0);
        RGN_CHN_ATTR_S chn{};
        chn.bShow = RK_TRUE;
        chn.enType = OVERLAY_RGN;
        chn.unChnAttr.stOverlayChn.u32FgAlpha = 128;
        chn.unChnAttr.stOverlayChn.u32BgAlpha = 0;
        chn.unChnAttr.stOverlayChn.u32ColorLUT[0] = 0x00FFFFFF;
        // Attaching needs the region created above, under the same number 0.
        ASSERT_EQ(RK_MPI_RGN_AttachToChn(0, &kVencChn, &chn), 0);
    }
};

}  // namespace simtest
