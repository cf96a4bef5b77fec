// SPDX-License-Identifier: MIT
// Overlay region 0: a 640 x 480 canvas of 16-bit pixels with one alpha bit,
// cleared and attached to encoder channel 0, drawn over every picture.
#include <cstdint>
#include <cstring>

#include "log.h"
#include "media_steps.h"
#include "rk_media.h"

namespace {

constexpr RGN_HANDLE kRgn = 0;

RGN_ATTR_S rgn_attr() {
    RGN_ATTR_S attr = {};
    attr.enType = OVERLAY_RGN;
    attr.unAttr.stOverlay.enPixelFmt = RK_FMT_ARGB1555;
    attr.unAttr.stOverlay.stSize.u32Width = 640;
    attr.unAttr.stOverlay.stSize.u32Height = 480;
    attr.unAttr.stOverlay.u32CanvasNum = 1;
    return attr;
}

RGN_CHN_ATTR_S rgn_chn_attr() {
    RGN_CHN_ATTR_S attr = {};
    attr.bShow = RK_TRUE;
    attr.enType = OVERLAY_RGN;
    OVERLAY_CHN_ATTR_S &o = attr.unChnAttr.stOverlayChn;
    o.stPoint.s32X = 0;
    o.stPoint.s32Y = 0;
    o.u32FgAlpha = 128;  // pixels with the alpha bit set
    o.u32BgAlpha = 0;    // pixels with the alpha bit clear
    o.u32Layer = 0;
    o.u32ColorLUT[0] = 0x00FFFFFF;
    return attr;
}

// A canvas of all-zero pixels is fully transparent.
int rgn_clear_canvas() {
    RGN_CANVAS_INFO_S info = {};
    RK_S32 ret = RK_MPI_RGN_GetCanvasInfo(kRgn, &info);
    if (ret != 0) {
        LOG("rgn_init", "RK_MPI_RGN_GetCanvasInfo failed with %#x!\n", ret);
        return ret;
    }
    void *canvas = reinterpret_cast<void *>(static_cast<uintptr_t>(info.u64VirAddr));
    if (canvas)
        std::memset(canvas, 0, static_cast<size_t>(info.stSize.u32Width) * info.stSize.u32Height * 2);
    ret = RK_MPI_RGN_UpdateCanvas(kRgn);
    if (ret != 0) LOG("rgn_init", "RK_MPI_RGN_UpdateCanvas failed with %#x!\n", ret);
    return ret;
}

}  // namespace

int rgn_init() {
    RGN_ATTR_S attr = rgn_attr();
    RK_S32 ret = RK_MPI_RGN_Create(kRgn, &attr);
    if (ret != 0) {
        LOG("rgn_init", "RK_MPI_RGN_Create failed with %#x!\n", ret);
        return ret;
    }
    ret = rgn_clear_canvas();
    if (ret != 0) return ret;
    MPP_CHN_S venc = {RK_ID_VENC, 0, 0};
    RGN_CHN_ATTR_S chn_attr = rgn_chn_attr();
    ret = RK_MPI_RGN_AttachToChn(kRgn, &venc, &chn_attr);
    if (ret != 0) LOG("rgn_init", "RK_MPI_RGN_AttachToChn failed with %#x!\n", ret);
    return ret;
}
