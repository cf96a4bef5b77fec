// SPDX-License-Identifier: MIT
/*
 * The board's media platform (video input, JPEG encoder, overlay regions,
 * media buffers) as visiond uses it. Every call returns 0 on success and a
 * nonzero platform error code otherwise.
 */
#ifndef RK_MEDIA_H
#define RK_MEDIA_H

#include "rk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers of a channel address. */
typedef enum { RK_ID_VENC = 4, RK_ID_VI = 8 } MOD_ID_E;

/* Error code the video input gives for a device that is not configured. */
#define RK_ERR_VI_NOT_CONFIG 0xA0088007
/* Generic codes the simulated platform gives. */
#define RK_ERR_NULL_PTR 0xA0008006
#define RK_ERR_ILLEGAL_PARAM 0xA0008003
#define RK_ERR_NOT_PERM 0xA0008009
#define RK_ERR_BUF_EMPTY 0xA000800E
#define RK_ERR_UNEXIST 0xA0008005
#define RK_ERR_BUSY 0xA0008012
#define RK_ERR_EXIST 0xA0008004
#define RK_ERR_NOMEM 0xA000800C
#define RK_ERR_BUF_FULL 0xA000800F

typedef RK_S32 VI_DEV;
typedef RK_S32 VI_PIPE;
typedef RK_S32 VI_CHN;
typedef RK_S32 VENC_CHN;
typedef RK_S32 RGN_HANDLE;

/* A media memory block. */
typedef void *MB_BLK;

typedef struct {
    RK_S32 enModId; /* MOD_ID_E */
    RK_S32 s32DevId;
    RK_S32 s32ChnId;
} MPP_CHN_S;

typedef struct {
    RK_U32 u32Width;
    RK_U32 u32Height;
} SIZE_S;

typedef struct {
    RK_S32 s32X;
    RK_S32 s32Y;
} POINT_S;

typedef struct {
    RK_S32 s32SrcFrameRate;
    RK_S32 s32DstFrameRate;
} FRAME_RATE_CTRL_S;

/* Pixel formats used on the media path. */
#define RK_FMT_YUV420SP 0          /* NV12: luma plane, then interleaved CbCr */
#define RK_FMT_ARGB1555 0x10015    /* 16 bits a pixel, top bit = alpha */

/* ---- video input ---- */

typedef struct {
    RK_S32 enIntfMode;
    RK_S32 enWorkMode;
    RK_S32 enDataSeq;
    RK_S32 enInputDataType;
    RK_U32 au32ComponentMask[2];
    SIZE_S stMaxSize;
    RK_S32 enDataRate;
} VI_DEV_ATTR_S;

#define VI_MAX_PIPE_NUM 16
typedef struct {
    RK_U32 u32Num;
    VI_PIPE PipeId[VI_MAX_PIPE_NUM];
} VI_DEV_BIND_PIPE_S;

typedef struct {
    RK_U32 u32BufCount;
    RK_U32 u32BufSize;
    RK_S32 enCaptureType;
    RK_S32 enMemoryType; /* 4 = DMA buffer */
    char aEntityName[32];
    RK_BOOL bNoUseLibV4L2;
    SIZE_S stMaxSize;
    RK_S32 enAllocBufType;
} VI_ISP_OPT_S;

typedef struct {
    SIZE_S stSize;
    RK_S32 enPixelFormat;
    RK_S32 enDynamicRange;
    RK_S32 enVideoFormat;
    RK_S32 enCompressMode;
    RK_BOOL bMirror;
    RK_BOOL bFlip;
    RK_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
    VI_ISP_OPT_S stIspOpt;
} VI_CHN_ATTR_S;

/* One video frame. The memory block handle comes first. */
typedef struct {
    MB_BLK pMbBlk;
    RK_U32 u32Width;
    RK_U32 u32Height;
    RK_U32 u32VirWidth;
    RK_U32 u32VirHeight;
    RK_S32 enField;
    RK_S32 enPixelFormat;
    RK_S32 enVideoFormat;
    RK_S32 enCompressMode;
    RK_S32 enDynamicRange;
    RK_S32 enColorGamut;
    RK_U64 u64PTS;
    RK_U32 u32TimeRef; /* frame id: counts up from 1, never repeats */
    RK_U64 u64PrivateData;
    RK_U32 u32FrameFlag;
} VIDEO_FRAME_S;

typedef struct rkVIDEO_FRAME_INFO_S {
    VIDEO_FRAME_S stVFrame;
} VIDEO_FRAME_INFO_S;
typedef VIDEO_FRAME_INFO_S rkVIDEO_FRAME_INFO_S;

RK_S32 RK_MPI_SYS_Init(void);
RK_S32 RK_MPI_SYS_Exit(void);
RK_S32 RK_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);

RK_S32 RK_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S *pstDevAttr);
RK_S32 RK_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S *pstDevAttr);
RK_S32 RK_MPI_VI_GetDevIsEnable(VI_DEV ViDev);
RK_S32 RK_MPI_VI_EnableDev(VI_DEV ViDev);
RK_S32 RK_MPI_VI_DisableDev(VI_DEV ViDev);
RK_S32 RK_MPI_VI_SetDevBindPipe(VI_DEV ViDev, const VI_DEV_BIND_PIPE_S *pstDevBindPipe);
RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE ViPipe, VI_CHN ViChn, const VI_CHN_ATTR_S *pstChnAttr);
RK_S32 RK_MPI_VI_EnableChn(VI_PIPE ViPipe, VI_CHN ViChn);
RK_S32 RK_MPI_VI_DisableChn(VI_PIPE ViPipe, VI_CHN ViChn);
/* s32MilliSec: -1 waits without limit, 0 returns at once. */
RK_S32 RK_MPI_VI_GetChnFrame(VI_PIPE ViPipe, VI_CHN ViChn, VIDEO_FRAME_INFO_S *pstFrameInfo,
                             RK_S32 s32MilliSec);
RK_S32 RK_MPI_VI_ReleaseChnFrame(VI_PIPE ViPipe, VI_CHN ViChn,
                                 const VIDEO_FRAME_INFO_S *pstFrameInfo);

/* ---- JPEG encoder ---- */

#define RK_VIDEO_ID_MJPEG 9
#define VENC_RC_MODE_MJPEGFIXQP 7

typedef struct {
    RK_S32 enType;         /* codec, RK_VIDEO_ID_MJPEG */
    RK_S32 enPixelFormat;
    RK_U32 u32Profile;
    RK_U32 u32BufSize;     /* stream buffer size */
    RK_U32 u32MaxPicWidth;
    RK_U32 u32MaxPicHeight;
    RK_U32 u32PicWidth;
    RK_U32 u32PicHeight;
    RK_U32 u32VirWidth;
    RK_U32 u32VirHeight;
    RK_U32 u32StreamBufCnt;
} VENC_ATTR_S;

typedef struct {
    RK_U32 u32Qfactor;
    RK_U32 u32SrcFrameRateNum;
    RK_U32 u32SrcFrameRateDen;
    RK_U32 fr32DstFrameRateNum;
    RK_U32 fr32DstFrameRateDen;
} VENC_MJPEG_FIXQP_S;

typedef struct {
    RK_S32 enRcMode;
    VENC_MJPEG_FIXQP_S stMjpegFixQp;
} VENC_RC_ATTR_S;

typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    RK_S32 s32RecvPicNum; /* -1: no limit */
} VENC_RECV_PIC_PARAM_S;

typedef struct {
    MB_BLK pMbBlk;
    RK_U32 u32Len;
    RK_U64 u64PTS;
    RK_BOOL bFrameEnd;
    RK_U32 u32Offset;
} VENC_PACK_S;

typedef struct {
    VENC_PACK_S *pstPack;
    RK_U32 u32PackCount;
    RK_U32 u32Seq;
} VENC_STREAM_S;

RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN VeChn);
RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S *pstRecvParam);
RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN VeChn);
RK_S32 RK_MPI_VENC_SendFrame(VENC_CHN VeChn, const VIDEO_FRAME_INFO_S *pstFrame,
                             RK_S32 s32MilliSec);
/* Fills pack 0 of pstStream->pstPack; the picture stays valid until released. */
RK_S32 RK_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, RK_S32 s32MilliSec);
RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream);

/* ---- overlay regions ---- */

#define OVERLAY_RGN 0

typedef struct {
    RK_S32 enPixelFmt;
    RK_U32 u32BgColor;
    SIZE_S stSize;
    RK_U32 u32CanvasNum;
    RK_U32 u32ClutNum;
    RK_U32 u32Clut[16];
} OVERLAY_ATTR_S;

typedef struct {
    RK_S32 enType;
    union {
        OVERLAY_ATTR_S stOverlay;
    } unAttr;
} RGN_ATTR_S;

typedef struct {
    POINT_S stPoint;
    RK_U32 u32FgAlpha;
    RK_U32 u32BgAlpha;
    RK_U32 u32Layer;
    RK_U32 u32ColorLUT[2];
} OVERLAY_CHN_ATTR_S;

typedef struct {
    RK_BOOL bShow;
    RK_S32 enType;
    union {
        OVERLAY_CHN_ATTR_S stOverlayChn;
    } unChnAttr;
} RGN_CHN_ATTR_S;

typedef struct {
    RK_U64 u64PhyAddr;
    RK_U64 u64VirAddr; /* readable address of the canvas memory */
    SIZE_S stSize;     /* width in pixels per row, height in rows */
    RK_U32 u32VirWidth;
    RK_U32 u32VirHeight;
    RK_S32 enPixelFmt;
} RGN_CANVAS_INFO_S;

RK_S32 RK_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S *pstRegion);
RK_S32 RK_MPI_RGN_Destroy(RGN_HANDLE Handle);
RK_S32 RK_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn,
                              const RGN_CHN_ATTR_S *pstChnAttr);
RK_S32 RK_MPI_RGN_DetachFromChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn);
RK_S32 RK_MPI_RGN_GetCanvasInfo(RGN_HANDLE Handle, RGN_CANVAS_INFO_S *pstCanvasInfo);
RK_S32 RK_MPI_RGN_UpdateCanvas(RGN_HANDLE Handle);

/* ---- media buffers ---- */

RK_U64 RK_MPI_MB_Handle2PhysAddr(MB_BLK mb);
void *RK_MPI_MB_Handle2VirAddr(MB_BLK mb);

#ifdef __cplusplus
}
#endif

#endif
