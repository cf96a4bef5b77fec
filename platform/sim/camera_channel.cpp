// SPDX-License-Identifier: MIT
#include "camera_channel.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_device.h"
#include "camera_source.h"
#include "media_blocks.h"
#include "media_system.h"
#include "sim_faults.h"
#include "sim_settings.h"
#include "sim_trace.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr VI_PIPE kPipe = 0;
constexpr VI_CHN kChn = 1;
constexpr uint32_t kMaxDepth = 8;
constexpr uint32_t kSpareBuffers = 2;  // the newest frame and the one being captured

// A buffer goes kFree, kFilling, kReady, kHeld and back to kFree. A ready frame that nobody takes
// skips kHeld, when a newer one replaces it or the channel is disabled.
enum class BufState { kFree, kFilling, kReady, kHeld };

struct Buffer {
    MB_BLK mb = nullptr;
    uint8_t *bytes = nullptr;
    BufState state = BufState::kFree;
    uint32_t id = 0;
    uint64_t pts_us = 0;
};

// One capture thread fills pool buffers and publishes the latest as newest; users take it and give
// it back. Where both locks are needed, control is taken before mutex. The pool changes size only
// while no capture thread runs, so that thread may keep a reference to a buffer with mutex
// released. Held frames, their count and next_id survive a disable.
struct Channel {
    std::mutex control;  // enable, disable and shutdown, one at a time
    std::mutex mutex;    // everything below
    std::condition_variable changed;
    bool attr_set = false;
    VI_CHN_ATTR_S attr{};
    bool enabled = false;
    bool stop = false;
    uint64_t epoch = 0;  // counts disables, so waiters notice one
    uint32_t depth = 0;
    int fps = 0;
    std::vector<Buffer> pool;
    int newest = -1;  // index of the ready frame, -1 when none
    uint32_t next_id = 1;
    CameraCounts counts;
    std::unique_ptr<FrameSource> source;  // used by the capture thread only
    std::thread capture;
};

// Never destroyed: the capture thread may still run when the process exits.
Channel &chn() {
    static Channel *c = new Channel;
    return *c;
}

// Steady clock time, so timestamps never jump back but are not the time of day.
uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

int find_free(const Channel &c) {
    for (size_t i = 0; i < c.pool.size(); ++i)
        if (c.pool[i].state == BufState::kFree) return static_cast<int>(i);
    return -1;
}

// Waits until the next frame is due; false when the channel stops.
bool wait_due(Channel &c, std::unique_lock<std::mutex> &lock, Clock::time_point due) {
    if (c.fps > 0)
        c.changed.wait_until(lock, due, [&] { return c.stop; });
    else
        c.changed.wait(lock, [&] { return c.stop || c.newest < 0; });
    return !c.stop;
}

void capture_func() {
    Channel &c = chn();
    std::unique_lock<std::mutex> lock(c.mutex);
    const Clock::duration period =
        c.fps > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / c.fps
                  : Clock::duration::zero();
    Clock::time_point due = Clock::now();
    while (wait_due(c, lock, due)) {
        due += period;
        // At 10 fps, a render lasting from 0 to 250 ms leaves due at 100. Adding a period gives
        // 200, already past, so due becomes 250 and the schedule goes on from there.
        if (due < Clock::now()) due = Clock::now();  // late: no burst to catch up
        int index = find_free(c);
        if (index < 0) continue;
        Buffer &b = c.pool[index];
        // Marked before the lock is dropped: a kFilling buffer is neither newest nor held, so no
        // other call touches its bytes during the slow render.
        b.state = BufState::kFilling;
        uint32_t id = c.next_id++;
        lock.unlock();
        c.source->render(id, b.bytes);
        lock.lock();
        b.id = id;
        b.pts_us = now_us();
        b.state = BufState::kReady;
        // The frame nobody took is dropped in favour of this one, yet it stays counted in
        // produced.
        if (c.newest >= 0) c.pool[c.newest].state = BufState::kFree;
        c.newest = index;
        ++c.counts.produced;
        c.changed.notify_all();
    }
}

RK_S32 check_ids(VI_PIPE pipe, VI_CHN ch) {
    return (pipe == kPipe && ch == kChn) ? 0 : RK_ERR_ILLEGAL_PARAM;
}

RK_S32 check_attr(const VI_CHN_ATTR_S *a) {
    if (!a) return RK_ERR_NULL_PTR;
    if (a->stSize.u32Width != kFrameWidth || a->stSize.u32Height != kFrameHeight) return RK_ERR_ILLEGAL_PARAM;
    if (a->enPixelFormat != RK_FMT_YUV420SP) return RK_ERR_ILLEGAL_PARAM;
    // A depth of 1 to 8 frames held at once, which with the spares makes a pool of 3 to 10
    // buffers.
    if (a->u32Depth < 1 || a->u32Depth > kMaxDepth) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

// Makes sure the pool has depth + spare buffers; held ones stay where they are.
bool grow_pool(Channel &c) {
    // The pool is never shrunk here, so a smaller depth on a later enable keeps the larger pool.
    // After a failure the buffers already added stay for the next attempt.
    while (c.pool.size() < c.depth + kSpareBuffers) {
        Buffer b;
        b.mb = mb_create(kFrameBytes);
        if (!b.mb) return false;
        b.bytes = mb_block(b.mb)->virt;
        c.pool.push_back(b);
    }
    return true;
}

// Enabling an enabled channel succeeds and changes nothing. Attributes must have been set and the
// device must be ready.
RK_S32 enable(Channel &c) {
    std::lock_guard<std::mutex> control(c.control);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.enabled) return 0;
        if (!c.attr_set || !camera_device_ready()) return RK_ERR_NOT_PERM;
        c.depth = c.attr.u32Depth;
    }
    std::string error;
    // Opened without mutex, so frame and counter calls are not held up meanwhile; control still
    // keeps out another enable or disable.
    std::unique_ptr<FrameSource> source = camera_source_open(setting_scene(), &error);
    if (!source) {
        std::fprintf(stderr, "simulated camera: %s\n", error.c_str());
        return RK_ERR_ILLEGAL_PARAM;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!grow_pool(c)) return RK_ERR_BUSY;
    c.source = std::move(source);
    c.fps = setting_fps();
    c.stop = false;
    c.enabled = true;
    // Started last, with mutex still held: the new thread blocks on it until enable returns and
    // then sees the complete state.
    c.capture = std::thread(capture_func);
    return 0;
}

// The caller holds control and has seen the channel enabled, so there is a thread to join. It must
// not hold mutex, which the capture thread needs in order to finish.
void disable_locked_control(Channel &c) {
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stop = true;
        c.enabled = false;
        ++c.epoch;
        c.changed.notify_all();
    }
    // A render in progress completes and is published first, so no buffer is left in kFilling; the
    // lines below then free that last frame.
    c.capture.join();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.newest >= 0) c.pool[c.newest].state = BufState::kFree;
    c.newest = -1;
    c.source.reset();
}

RK_S32 disable(Channel &c) {
    std::lock_guard<std::mutex> control(c.control);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.enabled) return RK_ERR_NOT_PERM;
    }
    disable_locked_control(c);
    return 0;
}

void fill_record(const Buffer &b, VIDEO_FRAME_INFO_S *frame) {
    *frame = VIDEO_FRAME_INFO_S{};
    VIDEO_FRAME_S &v = frame->stVFrame;
    v.pMbBlk = b.mb;
    v.u32Width = v.u32VirWidth = kFrameWidth;
    v.u32Height = v.u32VirHeight = kFrameHeight;
    v.enPixelFormat = RK_FMT_YUV420SP;
    v.u64PTS = b.pts_us;
    v.u32TimeRef = b.id;
}

// Waits (ms: 0 = not at all, negative = without limit) until the user may
// take a frame and a new one is ready; hands it out.
RK_S32 take_frame(Channel &c, VIDEO_FRAME_INFO_S *frame, RK_S32 ms, uint32_t *id) {
    std::unique_lock<std::mutex> lock(c.mutex);
    if (!c.enabled) return RK_ERR_NOT_PERM;
    // Comparing epochs also catches a disable followed by an enable before this waiter wakes, when
    // enabled alone would look unchanged.
    const uint64_t epoch = c.epoch;
    auto ready = [&] {
        // With depth 2 and two frames held, a ready frame is not handed out until one comes back.
        return c.epoch != epoch || (c.counts.held < c.depth && c.newest >= 0);
    };
    if (ms < 0)
        c.changed.wait(lock, ready);
    else if (!c.changed.wait_for(lock, std::chrono::milliseconds(ms), ready))
        return RK_ERR_BUF_EMPTY;
    if (c.epoch != epoch) return RK_ERR_NOT_PERM;  // the channel was disabled meanwhile
    Buffer &b = c.pool[c.newest];
    c.newest = -1;
    b.state = BufState::kHeld;
    ++c.counts.held;
    ++c.counts.taken;
    fill_record(b, frame);
    *id = b.id;
    c.changed.notify_all();  // a capture on demand may go on
    return 0;
}

// Does not ask whether the channel is enabled, so frames taken before a disable can still be
// returned.
RK_S32 give_back(Channel &c, const VIDEO_FRAME_INFO_S *frame) {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (Buffer &b : c.pool) {
        if (b.mb != frame->stVFrame.pMbBlk) continue;
        // The id rejects an outdated record: if frame 5's buffer now holds frame 9, releasing 5
        // again fails instead of freeing 9.
        if (b.state != BufState::kHeld || b.id != frame->stVFrame.u32TimeRef) return RK_ERR_ILLEGAL_PARAM;
        b.state = BufState::kFree;
        --c.counts.held;
        ++c.counts.released;
        // Wakes a taker that was waiting because depth frames were held.
        c.changed.notify_all();
        return 0;
    }
    return RK_ERR_ILLEGAL_PARAM;
}

}  // namespace

// Unlike disable, does nothing when the channel is already off.
void camera_channel_stop_all() {
    Channel &c = chn();
    std::lock_guard<std::mutex> control(c.control);
    bool running;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        running = c.enabled;
    }
    if (running) disable_locked_control(c);
}

void camera_channel_shutdown() {
    camera_channel_stop_all();
    Channel &c = chn();
    std::lock_guard<std::mutex> control(c.control);
    std::lock_guard<std::mutex> lock(c.mutex);
    // Held frames lose their buffers too; releasing one afterwards finds no match and gives
    // RK_ERR_ILLEGAL_PARAM. next_id is not reset, so ids go on counting.
    for (Buffer &b : c.pool) mb_destroy(b.mb);
    c.pool.clear();
    c.attr_set = false;
    c.attr = VI_CHN_ATTR_S{};
    c.counts = CameraCounts{};
}

// Writes id and nv12 only when it returns true. The pixels stay unchanged only as long as the user
// keeps the frame, since a released buffer can be filled again.
bool camera_frame_held(MB_BLK mb, uint32_t *id, const uint8_t **nv12) {
    Channel &c = chn();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const Buffer &b : c.pool) {
        if (b.mb == mb && b.state == BufState::kHeld) {
            *id = b.id;
            *nv12 = b.bytes;
            return true;
        }
    }
    return false;
}

CameraCounts camera_counts() {
    Channel &c = chn();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.counts;
}

}  // namespace sim

using sim::chn;

RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE pipe, VI_CHN ch, const VI_CHN_ATTR_S *attr) {
    // A nonzero fault skips every later step and becomes the result; the call is still traced. The
    // other entry points work the same way.
    RK_S32 rc = sim::fault("RK_MPI_VI_SetChnAttr");
    if (!rc && !sim::media_sys_open()) rc = RK_ERR_NOT_PERM;
    if (!rc) rc = sim::check_ids(pipe, ch);
    if (!rc) rc = sim::check_attr(attr);
    if (!rc) {
        sim::Channel &c = chn();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.enabled) {
            rc = RK_ERR_NOT_PERM;  // attributes change only on a disabled channel
        } else {
            c.attr = *attr;
            c.attr_set = true;
        }
    }
    sim::trace("RK_MPI_VI_SetChnAttr %d %d depth=%u -> 0x%x", pipe, ch, attr ? attr->u32Depth : 0, rc);
    return rc;
}

RK_S32 RK_MPI_VI_EnableChn(VI_PIPE pipe, VI_CHN ch) {
    RK_S32 rc = sim::fault("RK_MPI_VI_EnableChn");
    if (!rc && !sim::media_sys_open()) rc = RK_ERR_NOT_PERM;
    if (!rc) rc = sim::check_ids(pipe, ch);
    if (!rc) rc = sim::enable(chn());
    sim::trace("RK_MPI_VI_EnableChn %d %d -> 0x%x", pipe, ch, rc);
    return rc;
}

RK_S32 RK_MPI_VI_DisableChn(VI_PIPE pipe, VI_CHN ch) {
    RK_S32 rc = sim::fault("RK_MPI_VI_DisableChn");
    if (!rc) rc = sim::check_ids(pipe, ch);
    if (!rc) rc = sim::disable(chn());
    sim::trace("RK_MPI_VI_DisableChn %d %d -> 0x%x", pipe, ch, rc);
    return rc;
}

RK_S32 RK_MPI_VI_GetChnFrame(VI_PIPE pipe, VI_CHN ch, VIDEO_FRAME_INFO_S *frame, RK_S32 ms) {
    RK_S32 rc = sim::fault("RK_MPI_VI_GetChnFrame");
    if (!rc && !frame) rc = RK_ERR_NULL_PTR;
    if (!rc) rc = sim::check_ids(pipe, ch);
    // Filled by take_frame under the lock, and traced only on success.
    uint32_t id = 0;
    if (!rc) rc = sim::take_frame(chn(), frame, ms, &id);
    if (!rc)
        sim::trace("RK_MPI_VI_GetChnFrame %d %d frame=%u -> 0x%x", pipe, ch, id, rc);
    else
        sim::trace("RK_MPI_VI_GetChnFrame %d %d -> 0x%x", pipe, ch, rc);
    return rc;
}

RK_S32 RK_MPI_VI_ReleaseChnFrame(VI_PIPE pipe, VI_CHN ch, const VIDEO_FRAME_INFO_S *frame) {
    RK_S32 rc = sim::fault("RK_MPI_VI_ReleaseChnFrame");
    if (!rc && !frame) rc = RK_ERR_NULL_PTR;
    if (!rc) rc = sim::check_ids(pipe, ch);
    if (!rc) rc = sim::give_back(chn(), frame);
    sim::trace("RK_MPI_VI_ReleaseChnFrame %d %d frame=%u -> 0x%x", pipe, ch,
               frame ? frame->stVFrame.u32TimeRef : 0, rc);
    return rc;
}
