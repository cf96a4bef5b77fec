// SPDX-License-Identifier: MIT
// JPEG encoder channels. A channel made with codec 9 (motion JPEG) turns
// every frame sent to it into one complete JPEG picture: the frame's RGB
// with the attached overlay region blended in (region_overlay.h), at the
// quality factor of its rate control. Encoding happens inside
// RK_MPI_VENC_SendFrame, so the picture is queued when the send returns
// and the frame's memory is not touched afterwards.
//
// Pictures live in u32StreamBufCnt stream buffers of u32BufSize bytes each
// (media blocks). A buffer is in use from the send until the picture is
// released, whether it waits in the queue or is held by a user. A send
// when every buffer is in use waits up to its time-out (0: not at all) and
// then is refused with RK_ERR_BUF_FULL: the queued pictures are kept, as a
// hardware encoder with no free output buffer keeps them. A picture larger
// than a stream buffer is refused with RK_ERR_NOMEM.
//
// Gets hand out pictures in send order; a held picture's bytes stay
// untouched until RK_MPI_VENC_ReleaseStream, which must name the pack's
// handle and the stream's sequence number as the get filled them in.
//
// Trace: "RK_MPI_VENC_SendFrame 0 frame=N 0 -> 0x..",
// "RK_MPI_VENC_GetStream 0 200 seq=S len=L -> 0x0" (no seq/len when nothing
// was handed out), "RK_MPI_VENC_ReleaseStream 0 seq=S -> 0x..".
#pragma once

namespace sim {

// Destroys every channel (RK_MPI_SYS_Exit), held pictures included.
void encoder_shutdown();

}  // namespace sim
