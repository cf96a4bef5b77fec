// SPDX-License-Identifier: MIT
// Video input: device 0 bound to pipe 0, channel 1 producing 640 x 480 NV12.
#include "log.h"
#include "media_steps.h"
#include "rk_media.h"

namespace {

constexpr VI_DEV kDev = 0;
constexpr VI_PIPE kPipe = 0;
constexpr VI_CHN kChn = 1;

// Only a device that reports itself not configured gets (all-zero) attributes.
int vi_dev_configure() {
    VI_DEV_ATTR_S attr = {};
    RK_S32 ret = RK_MPI_VI_GetDevAttr(kDev, &attr);
    if (ret != static_cast<RK_S32>(RK_ERR_VI_NOT_CONFIG)) return 0;
    attr = VI_DEV_ATTR_S{};
    ret = RK_MPI_VI_SetDevAttr(kDev, &attr);
    if (ret != 0) LOG("vi_init", "RK_MPI_VI_SetDevAttr %x\n", ret);
    return ret;
}

// A device that is already enabled is neither enabled nor bound again.
int vi_dev_enable() {
    if (RK_MPI_VI_GetDevIsEnable(kDev) == 0) return 0;
    RK_S32 ret = RK_MPI_VI_EnableDev(kDev);
    if (ret != 0) {
        LOG("vi_init", "RK_MPI_VI_EnableDev %x\n", ret);
        return ret;
    }
    VI_DEV_BIND_PIPE_S bind = {};
    bind.u32Num = 0;
    bind.PipeId[0] = kPipe;
    ret = RK_MPI_VI_SetDevBindPipe(kDev, &bind);
    if (ret != 0) LOG("vi_init", "RK_MPI_VI_SetDevBindPipe %x\n", ret);
    return ret;
}

VI_CHN_ATTR_S vi_chn_attr() {
    VI_CHN_ATTR_S attr = {};
    attr.stSize.u32Width = 640;
    attr.stSize.u32Height = 480;
    attr.enPixelFormat = RK_FMT_YUV420SP;
    attr.u32Depth = 3;
    attr.stFrameRate.s32SrcFrameRate = -1;
    attr.stFrameRate.s32DstFrameRate = -1;
    attr.stIspOpt.u32BufCount = 3;
    attr.stIspOpt.enMemoryType = 4;  // DMA buffer
    return attr;
}

int vi_chn_enable() {
    VI_CHN_ATTR_S attr = vi_chn_attr();
    RK_S32 ret = RK_MPI_VI_SetChnAttr(kPipe, kChn, &attr);
    if (ret != 0) {
        LOG("vi_init", "RK_MPI_VI_SetChnAttr %x\n", ret);
        return ret;
    }
    ret = RK_MPI_VI_EnableChn(kPipe, kChn);
    if (ret != 0) LOG("vi_init", "RK_MPI_VI_EnableChn %x\n", ret);
    return ret;
}

}  // namespace

int vi_init() {
    int ret = vi_dev_configure();
    if (ret == 0) ret = vi_dev_enable();
    if (ret == 0) ret = vi_chn_enable();
    return ret;
}
