// SPDX-License-Identifier: MIT
/* rk_media.h as librockit.so: every function aborts, naming itself. */
#include "rk_media.h"

#include "platform_stub.h"

// Lets a program that uses the media calls link with no vendor library present. Each function
// hands its own name to platform_stub_called(), which prints it and aborts the process. No
// argument is read, no out parameter is written and no status comes back, so a caller's error
// handling never runs. The functions keep no state between them: whichever is called first ends
// the process.
RK_S32 RK_MPI_SYS_Init(void) {
    platform_stub_called("RK_MPI_SYS_Init");
}

RK_S32 RK_MPI_SYS_Exit(void) {
    platform_stub_called("RK_MPI_SYS_Exit");
}

// Including rk_media.h makes the compiler check this definition against its declaration, so a
// signature changed there has to change here too.
RK_S32 RK_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn) {
    platform_stub_called("RK_MPI_SYS_UnBind");
}

RK_S32 RK_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S *pstDevAttr) {
    platform_stub_called("RK_MPI_VI_GetDevAttr");
}

RK_S32 RK_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S *pstDevAttr) {
    platform_stub_called("RK_MPI_VI_SetDevAttr");
}

RK_S32 RK_MPI_VI_GetDevIsEnable(VI_DEV ViDev) {
    platform_stub_called("RK_MPI_VI_GetDevIsEnable");
}

RK_S32 RK_MPI_VI_EnableDev(VI_DEV ViDev) {
    platform_stub_called("RK_MPI_VI_EnableDev");
}

RK_S32 RK_MPI_VI_DisableDev(VI_DEV ViDev) {
    platform_stub_called("RK_MPI_VI_DisableDev");
}

RK_S32 RK_MPI_VI_SetDevBindPipe(VI_DEV ViDev, const VI_DEV_BIND_PIPE_S *pstDevBindPipe) {
    platform_stub_called("RK_MPI_VI_SetDevBindPipe");
}

RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE ViPipe, VI_CHN ViChn, const VI_CHN_ATTR_S *pstChnAttr) {
    platform_stub_called("RK_MPI_VI_SetChnAttr");
}

RK_S32 RK_MPI_VI_EnableChn(VI_PIPE ViPipe, VI_CHN ViChn) {
    platform_stub_called("RK_MPI_VI_EnableChn");
}

RK_S32 RK_MPI_VI_DisableChn(VI_PIPE ViPipe, VI_CHN ViChn) {
    platform_stub_called("RK_MPI_VI_DisableChn");
}

// The timeout is not waited out: the abort comes at once, with pstFrameInfo left unfilled.
RK_S32 RK_MPI_VI_GetChnFrame(VI_PIPE ViPipe, VI_CHN ViChn, VIDEO_FRAME_INFO_S *pstFrameInfo, RK_S32 s32MilliSec) {
    platform_stub_called("RK_MPI_VI_GetChnFrame");
}

RK_S32 RK_MPI_VI_ReleaseChnFrame(VI_PIPE ViPipe, VI_CHN ViChn, const VIDEO_FRAME_INFO_S *pstFrameInfo) {
    platform_stub_called("RK_MPI_VI_ReleaseChnFrame");
}

RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr) {
    platform_stub_called("RK_MPI_VENC_CreateChn");
}

// Nothing ties the string to the function's name. A stub that is renamed or copied needs its
// string changed by hand, or the message names the wrong call.
RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN VeChn) {
    platform_stub_called("RK_MPI_VENC_DestroyChn");
}

RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S *pstRecvParam) {
    platform_stub_called("RK_MPI_VENC_StartRecvFrame");
}

RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN VeChn) {
    platform_stub_called("RK_MPI_VENC_StopRecvFrame");
}

RK_S32 RK_MPI_VENC_SendFrame(VENC_CHN VeChn, const VIDEO_FRAME_INFO_S *pstFrame, RK_S32 s32MilliSec) {
    platform_stub_called("RK_MPI_VENC_SendFrame");
}

// As with RK_MPI_VI_GetChnFrame, the timeout has no effect and pstStream stays as the caller
// passed it.
RK_S32 RK_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, RK_S32 s32MilliSec) {
    platform_stub_called("RK_MPI_VENC_GetStream");
}

RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream) {
    platform_stub_called("RK_MPI_VENC_ReleaseStream");
}

RK_S32 RK_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S *pstRegion) {
    platform_stub_called("RK_MPI_RGN_Create");
}

RK_S32 RK_MPI_RGN_Destroy(RGN_HANDLE Handle) {
    platform_stub_called("RK_MPI_RGN_Destroy");
}

RK_S32 RK_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr) {
    platform_stub_called("RK_MPI_RGN_AttachToChn");
}

RK_S32 RK_MPI_RGN_DetachFromChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn) {
    platform_stub_called("RK_MPI_RGN_DetachFromChn");
}

RK_S32 RK_MPI_RGN_GetCanvasInfo(RGN_HANDLE Handle, RGN_CANVAS_INFO_S *pstCanvasInfo) {
    platform_stub_called("RK_MPI_RGN_GetCanvasInfo");
}

RK_S32 RK_MPI_RGN_UpdateCanvas(RGN_HANDLE Handle) {
    platform_stub_called("RK_MPI_RGN_UpdateCanvas");
}

RK_U64 RK_MPI_MB_Handle2PhysAddr(MB_BLK mb) {
    platform_stub_called("RK_MPI_MB_Handle2PhysAddr");
}

// A pointer result needs no placeholder value here, since control never comes back from the
// _Noreturn helper.
void * RK_MPI_MB_Handle2VirAddr(MB_BLK mb) {
    platform_stub_called("RK_MPI_MB_Handle2VirAddr");
}
