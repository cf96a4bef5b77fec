// SPDX-License-Identifier: MIT
#include "encoder_channel.h"

#include <libyuv.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "camera_channel.h"
#include "camera_source.h"
#include "encoder_jpeg.h"
#include "media_blocks.h"
#include "media_control.h"
#include "media_system.h"
#include "region_overlay.h"
#include "rk_media.h"
#include "sim_faults.h"
#include "sim_trace.h"

namespace sim {
namespace {

// Runs the encoder channels as a fixed table of slots, each with its own buffers, queue and locks.
// A send reserves a free buffer under the channel mutex, encodes into it with only the encode lock
// held, then takes the mutex again to queue the picture; a get moves the oldest queued picture to
// held, and a release frees it. Gets and sends sleep on one condition variable, which finish,
// release and destroy signal. A channel must be created and started before it accepts a send, and
// destroy waits for encodings that are under way.
constexpr int kMaxChannels = 4;
constexpr uint32_t kMaxStreamBufs = 16;
constexpr uint32_t kMinBufSize = 4096;
constexpr uint32_t kMaxBufSize = 16u << 20;

// A buffer goes from free to encoding, queued, held and back to free; a failed encoding goes
// straight from encoding to free. Only a free buffer can be reserved.
enum class PicState { kFree, kEncoding, kQueued, kHeld };

struct StreamBuf {
    MB_BLK mb = nullptr;
    uint8_t *bytes = nullptr;
    PicState state = PicState::kFree;
    uint32_t len = 0;
    uint32_t seq = 0;
    uint64_t pts = 0;
};

// The mutex is not held while a picture is encoded, so gets and releases go on during a long send.
// destroy takes encode while it holds mutex, so code that holds encode must not then lock mutex.
struct Venc {
    std::mutex encode;  // one encoding at a time: guards argb
    std::vector<uint8_t> argb;
    std::mutex mutex;   // everything below
    std::condition_variable changed;
    bool exists = false;
    VENC_CHN_ATTR_S attr{};
    bool receiving = false;
    int32_t recv_left = -1;  // frames still accepted, -1 = no limit
    uint64_t epoch = 0;      // counts destroys, so waiters notice one
    uint32_t encoding = 0;
    uint32_t next_seq = 1;
    std::vector<StreamBuf> bufs;
    std::deque<int> queue;  // queued buffers, oldest first
    EncoderCounts counts;
};

// Never destroyed: users may still wait on a channel while the process exits.
Venc &venc(int chn) {
    static Venc *channels = new Venc[kMaxChannels];
    return channels[chn];
}

RK_S32 check_chn(const char *call, VENC_CHN chn) {
    RK_S32 rc = fault(call);
    if (rc) return rc;
    if (!media_sys_open()) return RK_ERR_NOT_PERM;
    if (chn < 0 || chn >= kMaxChannels) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

// The frame size must match exactly because encode_into converts with kFrameWidth and kFrameHeight
// and does not look at the attributes.
RK_S32 check_attr(const VENC_CHN_ATTR_S *a) {
    if (!a) return RK_ERR_NULL_PTR;
    const VENC_ATTR_S &v = a->stVencAttr;
    if (v.enType != RK_VIDEO_ID_MJPEG || v.enPixelFormat != RK_FMT_YUV420SP) return RK_ERR_ILLEGAL_PARAM;
    if (v.u32PicWidth != kFrameWidth || v.u32PicHeight != kFrameHeight) return RK_ERR_ILLEGAL_PARAM;
    if (v.u32StreamBufCnt < 1 || v.u32StreamBufCnt > kMaxStreamBufs) return RK_ERR_ILLEGAL_PARAM;
    if (v.u32BufSize < kMinBufSize || v.u32BufSize > kMaxBufSize) return RK_ERR_ILLEGAL_PARAM;
    const VENC_RC_ATTR_S &rc = a->stRcAttr;
    if (rc.enRcMode != VENC_RC_MODE_MJPEGFIXQP) return RK_ERR_ILLEGAL_PARAM;
    if (rc.stMjpegFixQp.u32Qfactor < 1 || rc.stMjpegFixQp.u32Qfactor > 99) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

void free_bufs(Venc &v) {
    for (StreamBuf &b : v.bufs) mb_destroy(b.mb);
    v.bufs.clear();
    v.queue.clear();
}

RK_S32 create(Venc &v, const VENC_CHN_ATTR_S &attr) {
    std::lock_guard<std::mutex> lock(v.mutex);
    if (v.exists) return RK_ERR_EXIST;
    for (uint32_t i = 0; i < attr.stVencAttr.u32StreamBufCnt; ++i) {
        StreamBuf b;
        b.mb = mb_create(attr.stVencAttr.u32BufSize);
        if (!b.mb) {
            // Buffers made so far are given back, so a failed create leaves the slot empty and it
            // can be tried again.
            free_bufs(v);
            return RK_ERR_NOMEM;
        }
        b.bytes = mb_block(b.mb)->virt;
        v.bufs.push_back(b);
    }
    v.exists = true;
    v.attr = attr;
    v.receiving = false;
    v.recv_left = -1;
    return 0;
}

// Waits for sends in progress; refuses while a user holds a picture.
RK_S32 destroy(Venc &v, bool force) {
    std::unique_lock<std::mutex> lock(v.mutex);
    if (!v.exists) return RK_ERR_UNEXIST;
    if (!force && v.counts.held > 0) return RK_ERR_BUSY;
    // exists goes false before the wait, so no new send can reserve a buffer while this one waits
    // for encoding to reach 0. The epoch step is for gets and sends already asleep: they compare
    // it with the value they saved and return RK_ERR_UNEXIST, even if the slot has been created
    // again before they run.
    v.exists = false;
    ++v.epoch;
    v.changed.notify_all();
    // The wait lets go of the mutex, which finish needs to count encoding down. The buffers must
    // outlive it because encode_into writes into them without the mutex.
    v.changed.wait(lock, [&] { return v.encoding == 0; });
    free_bufs(v);
    v.counts = EncoderCounts{};
    std::lock_guard<std::mutex> scratch(v.encode);
    v.argb.clear();
    v.argb.shrink_to_fit();
    return 0;
}

int find_free(const Venc &v) {
    for (size_t i = 0; i < v.bufs.size(); ++i)
        if (v.bufs[i].state == PicState::kFree) return static_cast<int>(i);
    return -1;
}

// Waits (ms as for gets) for a free stream buffer and marks it in use.
RK_S32 reserve(Venc &v, RK_S32 ms, int *index) {
    std::unique_lock<std::mutex> lock(v.mutex);
    if (!v.exists) return RK_ERR_UNEXIST;
    // With no frames left the send is refused at once, without waiting for a buffer. Started with
    // a limit of 2, sends made one after another take recv_left from 2 to 1 to 0, and the third
    // gets RK_ERR_NOT_PERM.
    if (!v.receiving || v.recv_left == 0) return RK_ERR_NOT_PERM;
    const uint64_t epoch = v.epoch;
    auto free_or_gone = [&] { return v.epoch != epoch || find_free(v) >= 0; };
    // A negative ms waits without limit; 0 tests the condition and gives up if it is false. The
    // comma expression makes the endless wait count as success, since wait itself returns nothing.
    bool ok = ms < 0 ? (v.changed.wait(lock, free_or_gone), true)
                     : v.changed.wait_for(lock, std::chrono::milliseconds(ms), free_or_gone);
    // Tested before ok and before find_free: after a destroy the old buffers are no longer this
    // send's to use.
    if (v.epoch != epoch) return RK_ERR_UNEXIST;
    if (!ok) {
        ++v.counts.refused;
        return RK_ERR_BUF_FULL;
    }
    *index = find_free(v);
    v.bufs[*index].state = PicState::kEncoding;
    ++v.encoding;
    if (v.recv_left > 0) --v.recv_left;
    return 0;
}

// The frame in RGB, the overlay over it, then JPEG into the stream buffer.
RK_S32 encode_into(Venc &v, const uint8_t *nv12, StreamBuf &b, uint32_t cap, int quality, VENC_CHN chn,
                   uint32_t *len) {
    // argb is one scratch picture per channel, 640 * 480 * 4 = 1228800 bytes, so sends on the same
    // channel encode one after another. The resize allocates on the first send and changes nothing
    // on later ones.
    std::lock_guard<std::mutex> lock(v.encode);
    v.argb.resize(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4);
    // The CbCr pairs follow the luma plane directly, so they start at byte 640 * 480 = 307200,
    // with the same row stride as the luma.
    libyuv::NV12ToARGB(nv12, kFrameWidth, nv12 + kFrameWidth * kFrameHeight, kFrameWidth, v.argb.data(),
                       kFrameWidth * 4, kFrameWidth, kFrameHeight);
    if (std::shared_ptr<const Overlay> ov = region_overlay_for(chn))
        overlay_blend(v.argb.data(), kFrameWidth, kFrameHeight, *ov);
    size_t n = 0;
    if (!jpeg_compress_argb(v.argb.data(), kFrameWidth, kFrameHeight, quality, b.bytes, cap, &n))
        return RK_ERR_NOMEM;
    *len = static_cast<uint32_t>(n);
    return 0;
}

// Must follow every successful reserve, or destroy would wait for ever on encoding. The sequence
// number is given here, under the mutex, so queue order and number order agree and a failed
// encoding uses up no number.
void finish(Venc &v, int index, RK_S32 rc, uint32_t len, uint64_t pts) {
    std::lock_guard<std::mutex> lock(v.mutex);
    StreamBuf &b = v.bufs[index];
    --v.encoding;
    if (rc) {
        b.state = PicState::kFree;
    } else {
        b.state = PicState::kQueued;
        b.len = len;
        b.pts = pts;
        b.seq = v.next_seq++;
        v.queue.push_back(index);
        ++v.counts.encoded;
        ++v.counts.queued;
    }
    // Everyone is woken because gets, sends and destroy wait on the same variable for different
    // things; waking just one could pick a waiter that cannot go on.
    v.changed.notify_all();
}

RK_S32 send(VENC_CHN chn, const VIDEO_FRAME_INFO_S &frame, RK_S32 ms) {
    uint32_t id = 0;
    const uint8_t *nv12 = nullptr;
    if (!camera_frame_held(frame.stVFrame.pMbBlk, &id, &nv12)) return RK_ERR_ILLEGAL_PARAM;
    Venc &v = venc(chn);
    int index = -1;
    RK_S32 rc = reserve(v, ms, &index);
    if (rc) return rc;
    uint32_t cap, quality;
    {
        std::lock_guard<std::mutex> lock(v.mutex);
        cap = v.attr.stVencAttr.u32BufSize;
        quality = v.attr.stRcAttr.stMjpegFixQp.u32Qfactor;
    }
    uint32_t len = 0;
    rc = encode_into(v, nv12, v.bufs[index], cap, static_cast<int>(quality), chn, &len);
    finish(v, index, rc, len, frame.stVFrame.u64PTS);
    return rc;
}

RK_S32 get(Venc &v, VENC_STREAM_S *stream, RK_S32 ms) {
    std::unique_lock<std::mutex> lock(v.mutex);
    if (!v.exists) return RK_ERR_UNEXIST;
    const uint64_t epoch = v.epoch;
    auto ready = [&] { return v.epoch != epoch || !v.queue.empty(); };
    if (ms < 0)
        v.changed.wait(lock, ready);
    else if (!v.changed.wait_for(lock, std::chrono::milliseconds(ms), ready))
        return RK_ERR_BUF_EMPTY;
    if (v.epoch != epoch) return RK_ERR_UNEXIST;
    int index = v.queue.front();
    v.queue.pop_front();
    StreamBuf &b = v.bufs[index];
    b.state = PicState::kHeld;
    --v.counts.queued;
    ++v.counts.held;
    // The caller supplies pstPack with room for at least one pack. The pack carries the stream
    // buffer's own handle, so the buffer stays held until release.
    VENC_PACK_S &pack = stream->pstPack[0];
    pack = VENC_PACK_S{};
    pack.pMbBlk = b.mb;
    pack.u32Len = b.len;
    pack.u64PTS = b.pts;
    pack.bFrameEnd = RK_TRUE;
    stream->u32PackCount = 1;
    stream->u32Seq = b.seq;
    return 0;
}

RK_S32 release(Venc &v, const VENC_STREAM_S &stream) {
    std::lock_guard<std::mutex> lock(v.mutex);
    if (!v.exists) return RK_ERR_UNEXIST;
    for (StreamBuf &b : v.bufs) {
        if (b.mb != stream.pstPack[0].pMbBlk) continue;
        // The state test refuses a second release of the same picture; the sequence number refuses
        // a stream that names an earlier picture in a buffer used again since.
        if (b.state != PicState::kHeld || b.seq != stream.u32Seq) return RK_ERR_ILLEGAL_PARAM;
        b.state = PicState::kFree;
        --v.counts.held;
        ++v.counts.released;
        v.changed.notify_all();
        return 0;
    }
    return RK_ERR_ILLEGAL_PARAM;
}

}  // namespace

void encoder_shutdown() {
    for (int chn = 0; chn < kMaxChannels; ++chn) destroy(venc(chn), true);
}

EncoderCounts encoder_counts(int chn) {
    if (chn < 0 || chn >= kMaxChannels) return EncoderCounts{};
    Venc &v = venc(chn);
    std::lock_guard<std::mutex> lock(v.mutex);
    return v.counts;
}

}  // namespace sim

using sim::venc;

RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S *attr) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_CreateChn", chn);
    if (!rc) rc = sim::check_attr(attr);
    if (!rc) rc = sim::create(venc(chn), *attr);
    sim::trace("RK_MPI_VENC_CreateChn %d -> 0x%x", chn, rc);
    return rc;
}

RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN chn) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_DestroyChn", chn);
    if (!rc) rc = sim::destroy(venc(chn), false);
    sim::trace("RK_MPI_VENC_DestroyChn %d -> 0x%x", chn, rc);
    return rc;
}

RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S *param) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_StartRecvFrame", chn);
    if (!rc && !param) rc = RK_ERR_NULL_PTR;
    // -1 sets no limit and 0 accepts nothing. A new start replaces whatever was left of an earlier
    // limit.
    if (!rc && param->s32RecvPicNum < -1) rc = RK_ERR_ILLEGAL_PARAM;
    if (!rc) {
        sim::Venc &v = venc(chn);
        std::lock_guard<std::mutex> lock(v.mutex);
        if (!v.exists) {
            rc = RK_ERR_UNEXIST;
        } else {
            v.receiving = true;
            v.recv_left = param->s32RecvPicNum;
        }
    }
    sim::trace("RK_MPI_VENC_StartRecvFrame %d %d -> 0x%x", chn, param ? param->s32RecvPicNum : 0, rc);
    return rc;
}

RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN chn) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_StopRecvFrame", chn);
    if (!rc) {
        sim::Venc &v = venc(chn);
        std::lock_guard<std::mutex> lock(v.mutex);
        if (!v.exists)
            rc = RK_ERR_UNEXIST;
        else
            v.receiving = false;
    }
    sim::trace("RK_MPI_VENC_StopRecvFrame %d -> 0x%x", chn, rc);
    return rc;
}

RK_S32 RK_MPI_VENC_SendFrame(VENC_CHN chn, const VIDEO_FRAME_INFO_S *frame, RK_S32 ms) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_SendFrame", chn);
    if (!rc && !frame) rc = RK_ERR_NULL_PTR;
    if (!rc) rc = sim::send(chn, *frame, ms);
    sim::trace("RK_MPI_VENC_SendFrame %d frame=%u %d -> 0x%x", chn, frame ? frame->stVFrame.u32TimeRef : 0, ms, rc);
    return rc;
}

RK_S32 RK_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S *stream, RK_S32 ms) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_GetStream", chn);
    if (!rc && (!stream || !stream->pstPack)) rc = RK_ERR_NULL_PTR;
    if (!rc) rc = sim::get(venc(chn), stream, ms);
    // The stream fields are filled in only by a successful get, so only then are they read for the
    // trace.
    if (!rc)
        sim::trace("RK_MPI_VENC_GetStream %d %d seq=%u len=%u -> 0x%x", chn, ms, stream->u32Seq,
                   stream->pstPack[0].u32Len, rc);
    else
        sim::trace("RK_MPI_VENC_GetStream %d %d -> 0x%x", chn, ms, rc);
    return rc;
}

RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S *stream) {
    RK_S32 rc = sim::check_chn("RK_MPI_VENC_ReleaseStream", chn);
    if (!rc && (!stream || !stream->pstPack)) rc = RK_ERR_NULL_PTR;
    if (!rc) rc = sim::release(venc(chn), *stream);
    sim::trace("RK_MPI_VENC_ReleaseStream %d seq=%u -> 0x%x", chn, (stream && !rc) ? stream->u32Seq : 0, rc);
    return rc;
}
