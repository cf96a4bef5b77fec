// SPDX-License-Identifier: MIT
#include "region_overlay.h"

#include <cstring>
#include <mutex>

#include "media_blocks.h"
#include "media_control.h"
#include "media_system.h"
#include "sim_faults.h"
#include "sim_trace.h"

namespace sim {
namespace {

// Keeps a fixed table of overlay regions and turns each one's canvas into a list of pixels to
// blend over an encoder channel's frames. Create allocates the canvas, the user draws into it
// through the addresses from GetCanvasInfo, and UpdateCanvas copies it to a snapshot. Attaching
// and updating may come in either order, because both rebuild the overlay and the second one makes
// it appear. The encoder side fetches the finished overlay by channel number. One mutex guards the
// table, and parameters are checked before it is taken.
constexpr int kMaxRegions = 8;
constexpr uint32_t kMaxCanvasSide = 4096;

// One slot of the table, indexed by handle. A default-constructed Region is a free slot, so
// resetting to this state is what makes a handle usable again.
struct Region {
    bool exists = false;
    OVERLAY_ATTR_S attr{};
    MB_BLK canvas = nullptr;
    bool updated = false;
    // Stays empty until the first update; from then on overlays are built from this copy, so
    // half-finished drawing in the canvas does not reach them.
    std::vector<uint16_t> snapshot;
    bool attached = false;
    MPP_CHN_S chn{};
    RGN_CHN_ATTR_S chn_attr{};
    // Replaced as a whole and not edited once stored, so a reader that fetched the pointer earlier
    // can go on using its pixels without the lock.
    std::shared_ptr<const Overlay> overlay;
};

std::mutex g_mutex;
Region g_regions[kMaxRegions];

// Copies the top three bits into the low ones so the full range is reached: 31 gives 248 | 7 =
// 255, 16 gives 128 | 4 = 132 and 0 stays 0.
uint8_t expand5(uint16_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// Rebuilds what the encoder blends: the snapshot placed at the attachment
// point with the attachment's alphas. Only shown, attached, updated regions
// have one.
void rebuild_overlay(Region &r) {
    // Dropping the old overlay first means a hidden, detached or never updated region ends up with
    // none. The updated check also protects the loop below, since the snapshot has no elements
    // before the first update.
    r.overlay.reset();
    if (!r.attached || !r.updated || !r.chn_attr.bShow) return;
    const OVERLAY_CHN_ATTR_S &a = r.chn_attr.unChnAttr.stOverlayChn;
    auto ov = std::make_shared<Overlay>();
    const uint32_t w = r.attr.stSize.u32Width, h = r.attr.stSize.u32Height;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint16_t p = r.snapshot[static_cast<size_t>(y) * w + x];
            uint32_t alpha = (p & 0x8000) ? a.u32FgAlpha : a.u32BgAlpha;
            // Leaving out invisible pixels keeps the list short: with a background alpha of 0,
            // pixels whose top bit is clear cost nothing at blend time.
            if (alpha == 0) continue;
            ov->pixels.push_back({a.stPoint.s32X + static_cast<int32_t>(x), a.stPoint.s32Y + static_cast<int32_t>(y),
                                  expand5((p >> 10) & 31), expand5((p >> 5) & 31), expand5(p & 31),
                                  static_cast<uint8_t>(alpha)});
        }
    }
    r.overlay = ov;
}

// Callers index g_regions with the handle only after this returns 0, which is what keeps the
// access in range. A nonzero code from fault() takes precedence over the other errors.
RK_S32 check_handle(const char *call, RGN_HANDLE h) {
    RK_S32 rc = fault(call);
    if (rc) return rc;
    if (!media_sys_open()) return RK_ERR_NOT_PERM;
    if (h < 0 || h >= kMaxRegions) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

RK_S32 check_region_attr(const RGN_ATTR_S *a) {
    if (!a) return RK_ERR_NULL_PTR;
    const OVERLAY_ATTR_S &o = a->unAttr.stOverlay;
    if (a->enType != OVERLAY_RGN || o.enPixelFmt != RK_FMT_ARGB1555) return RK_ERR_ILLEGAL_PARAM;
    if (o.stSize.u32Width == 0 || o.stSize.u32Height == 0) return RK_ERR_ILLEGAL_PARAM;
    if (o.stSize.u32Width > kMaxCanvasSide || o.stSize.u32Height > kMaxCanvasSide) return RK_ERR_ILLEGAL_PARAM;
    if (o.u32CanvasNum < 1) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

RK_S32 check_attach(const MPP_CHN_S *chn, const RGN_CHN_ATTR_S *a) {
    if (!chn || !a) return RK_ERR_NULL_PTR;
    if (chn->enModId != RK_ID_VENC || chn->s32DevId != 0 || chn->s32ChnId < 0) return RK_ERR_ILLEGAL_PARAM;
    if (a->enType != OVERLAY_RGN) return RK_ERR_ILLEGAL_PARAM;
    const OVERLAY_CHN_ATTR_S &o = a->unChnAttr.stOverlayChn;
    // rebuild_overlay narrows the alpha to eight bits, so a value of 256 would wrap to 0 if it got
    // through here.
    if (o.u32FgAlpha > 255 || o.u32BgAlpha > 255) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

bool same_chn(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// The caller must hold g_mutex and pass an existing region. The assignment also clears the
// attachment and drops the slot's overlay reference; an overlay already handed out lives until its
// last holder lets go.
void destroy_locked(Region &r) {
    mb_destroy(r.canvas);
    r = Region{};
}

}  // namespace

// Scans in handle order, so if several regions are attached to one channel, the lowest handle that
// has an overlay wins. Matching on the channel number is enough because check_attach admits just
// encoder channels of device 0.
std::shared_ptr<const Overlay> region_overlay_for(VENC_CHN chn) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Region &r : g_regions) {
        if (r.exists && r.overlay && r.chn.s32ChnId == chn) return r.overlay;  // one region a channel is used
    }
    return nullptr;
}

void region_shutdown() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Region &r : g_regions)
        if (r.exists) destroy_locked(r);
}

// Returns a copy made under the lock, which later updates cannot change. A handle out of range, a
// missing region or one never updated gives a default CanvasSnapshot.
CanvasSnapshot region_canvas_snapshot(int handle) {
    CanvasSnapshot s;
    if (handle < 0 || handle >= kMaxRegions) return s;
    std::lock_guard<std::mutex> lock(g_mutex);
    const Region &r = g_regions[handle];
    if (!r.exists || !r.updated) return s;
    s.width = r.attr.stSize.u32Width;
    s.height = r.attr.stSize.u32Height;
    s.pixels = r.snapshot;
    return s;
}

}  // namespace sim

using sim::g_mutex;
using sim::g_regions;

RK_S32 RK_MPI_RGN_Create(RGN_HANDLE h, const RGN_ATTR_S *attr) {
    RK_S32 rc = sim::check_handle("RK_MPI_RGN_Create", h);
    if (!rc) rc = sim::check_region_attr(attr);
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        sim::Region &r = g_regions[h];
        const OVERLAY_ATTR_S &o = attr->unAttr.stOverlay;
        // Must be tested before the allocation, which assigns r.canvas and would otherwise
        // overwrite the block of a live region. Two bytes a pixel: a 64 x 32 region takes 4096
        // bytes.
        if (r.exists) {
            rc = RK_ERR_EXIST;
        } else if (!(r.canvas = sim::mb_create(static_cast<size_t>(o.stSize.u32Width) * o.stSize.u32Height * 2))) {
            rc = RK_ERR_NOMEM;
        } else {
            r.exists = true;
            r.attr = o;
        }
    }
    sim::trace("RK_MPI_RGN_Create %d -> 0x%x", h, rc);
    return rc;
}

// Destroying an attached region detaches it first.
RK_S32 RK_MPI_RGN_Destroy(RGN_HANDLE h) {
    RK_S32 rc = sim::check_handle("RK_MPI_RGN_Destroy", h);
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_regions[h].exists)
            rc = RK_ERR_UNEXIST;
        else
            sim::destroy_locked(g_regions[h]);
    }
    sim::trace("RK_MPI_RGN_Destroy %d -> 0x%x", h, rc);
    return rc;
}

RK_S32 RK_MPI_RGN_AttachToChn(RGN_HANDLE h, const MPP_CHN_S *chn, const RGN_CHN_ATTR_S *attr) {
    RK_S32 rc = sim::check_handle("RK_MPI_RGN_AttachToChn", h);
    if (!rc) rc = sim::check_attach(chn, attr);
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        sim::Region &r = g_regions[h];
        if (!r.exists) {
            rc = RK_ERR_UNEXIST;
        } else if (r.attached) {
            // A region has one attachment at a time, so a second attach is refused even for the
            // same channel; detach first to move it or change its alphas.
            rc = RK_ERR_EXIST;
        } else {
            r.attached = true;
            r.chn = *chn;
            r.chn_attr = *attr;
            sim::rebuild_overlay(r);
        }
    }
    if (chn && attr)
        sim::trace("RK_MPI_RGN_AttachToChn %d (%d,%d,%d) fg=%u bg=%u -> 0x%x", h, chn->enModId, chn->s32DevId,
                   chn->s32ChnId, attr->unChnAttr.stOverlayChn.u32FgAlpha, attr->unChnAttr.stOverlayChn.u32BgAlpha,
                   rc);
    else
        sim::trace("RK_MPI_RGN_AttachToChn %d null -> 0x%x", h, rc);
    return rc;
}

RK_S32 RK_MPI_RGN_DetachFromChn(RGN_HANDLE h, const MPP_CHN_S *chn) {
    RK_S32 rc = sim::check_handle("RK_MPI_RGN_DetachFromChn", h);
    if (!rc && !chn) rc = RK_ERR_NULL_PTR;
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        sim::Region &r = g_regions[h];
        if (!r.exists || !r.attached || !sim::same_chn(r.chn, *chn)) {
            rc = RK_ERR_UNEXIST;
        } else {
            // The snapshot and the updated flag survive, so attaching again shows the last
            // snapshot without another UpdateCanvas.
            r.attached = false;
            r.overlay.reset();
        }
    }
    if (chn)
        sim::trace("RK_MPI_RGN_DetachFromChn %d (%d,%d,%d) -> 0x%x", h, chn->enModId, chn->s32DevId, chn->s32ChnId,
                   rc);
    else
        sim::trace("RK_MPI_RGN_DetachFromChn %d null -> 0x%x", h, rc);
    return rc;
}

RK_S32 RK_MPI_RGN_GetCanvasInfo(RGN_HANDLE h, RGN_CANVAS_INFO_S *info) {
    RK_S32 rc = sim::check_handle("RK_MPI_RGN_GetCanvasInfo", h);
    if (!rc && !info) rc = RK_ERR_NULL_PTR;
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        const sim::Region &r = g_regions[h];
        if (!r.exists) {
            rc = RK_ERR_UNEXIST;
        } else {
            // The addresses point at the live canvas, not the snapshot, so what is drawn there
            // shows after the next UpdateCanvas. The virtual width equals the region width: rows
            // have no padding, as the y * w + x indexing in rebuild_overlay expects.
            sim::MemBlock *b = sim::mb_block(r.canvas);
            *info = RGN_CANVAS_INFO_S{};
            info->u64PhyAddr = b->phys;
            info->u64VirAddr = static_cast<RK_U64>(reinterpret_cast<uintptr_t>(b->virt));
            info->stSize = r.attr.stSize;
            info->u32VirWidth = r.attr.stSize.u32Width;
            info->u32VirHeight = r.attr.stSize.u32Height;
            info->enPixelFmt = r.attr.enPixelFmt;
        }
    }
    sim::trace("RK_MPI_RGN_GetCanvasInfo %d -> 0x%x", h, rc);
    return rc;
}

// Snapshots the canvas: later encoded frames show it as it is now.
RK_S32 RK_MPI_RGN_UpdateCanvas(RGN_HANDLE h) {
    RK_S32 rc = sim::check_handle("RK_MPI_RGN_UpdateCanvas", h);
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        sim::Region &r = g_regions[h];
        if (!r.exists) {
            rc = RK_ERR_UNEXIST;
        } else {
            sim::MemBlock *b = sim::mb_block(r.canvas);
            // The block size is in bytes and the snapshot holds 16-bit pixels, hence the halving.
            // The resize must come before the copy, which takes its length from the vector.
            r.snapshot.resize(b->size / 2);
            std::memcpy(r.snapshot.data(), b->virt, r.snapshot.size() * 2);
            r.updated = true;
            sim::rebuild_overlay(r);
        }
    }
    sim::trace("RK_MPI_RGN_UpdateCanvas %d -> 0x%x", h, rc);
    return rc;
}
