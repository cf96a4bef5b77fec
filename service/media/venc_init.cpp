// SPDX-License-Identifier: MIT
// Encoder channel 0: motion JPEG of the 640 x 480 camera frames, fixed
// quality 80, two output pictures queued at most, receiving without limit.
#include "log.h"
#include "media_steps.h"
#include "rk_media.h"

namespace {

constexpr VENC_CHN kChn = 0;

VENC_CHN_ATTR_S venc_chn_attr() {
    VENC_CHN_ATTR_S attr = {};
    attr.stVencAttr.enType = RK_VIDEO_ID_MJPEG;
    attr.stVencAttr.enPixelFormat = RK_FMT_YUV420SP;
    attr.stVencAttr.u32Profile = 0;
    attr.stVencAttr.u32BufSize = 640 * 480 * 3 / 2;
    attr.stVencAttr.u32PicWidth = 640;
    attr.stVencAttr.u32PicHeight = 480;
    attr.stVencAttr.u32VirWidth = 640;
    attr.stVencAttr.u32VirHeight = 480;
    attr.stVencAttr.u32StreamBufCnt = 2;
    attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGFIXQP;
    attr.stRcAttr.stMjpegFixQp.u32Qfactor = 80;
    return attr;
}

}  // namespace

// Bring-up goes on whatever these give (the overlay attachment that follows
// reports a missing channel); a failure is logged so it can be found.
void venc_init() {
    VENC_CHN_ATTR_S attr = venc_chn_attr();
    RK_S32 ret = RK_MPI_VENC_CreateChn(kChn, &attr);
    if (ret != 0) LOG("venc_init", "RK_MPI_VENC_CreateChn failed with %#x!\n", ret);
    VENC_RECV_PIC_PARAM_S recv = {};
    recv.s32RecvPicNum = -1;
    ret = RK_MPI_VENC_StartRecvFrame(kChn, &recv);
    if (ret != 0) LOG("venc_init", "RK_MPI_VENC_StartRecvFrame failed with %#x!\n", ret);
}
