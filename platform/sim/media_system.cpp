// SPDX-License-Identifier: MIT
#include "media_system.h"

#include <mutex>

#include "camera_channel.h"
#include "camera_device.h"
#include "encoder_channel.h"
#include "region_overlay.h"
#include "rk_media.h"
#include "sim_faults.h"
#include "sim_trace.h"

namespace sim {
namespace {

std::mutex g_mutex;  // serialises init and exit
bool g_open = false;

bool valid_chn(const MPP_CHN_S *c) {
    if (c->enModId != RK_ID_VI && c->enModId != RK_ID_VENC) return false;
    return c->s32DevId >= 0 && c->s32ChnId >= 0;
}

}  // namespace

bool media_sys_open() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_open;
}

void media_shutdown_all() {
    std::lock_guard<std::mutex> lock(g_mutex);
    region_shutdown();
    encoder_shutdown();
    camera_channel_shutdown();
    camera_device_shutdown();
    g_open = false;
}

// A second init while open changes nothing.
RK_S32 media_sys_init() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_open) {
        camera_device_power_on();
        g_open = true;
    }
    return 0;
}

}  // namespace sim

RK_S32 RK_MPI_SYS_Init(void) {
    RK_S32 rc = sim::fault("RK_MPI_SYS_Init");
    if (!rc) rc = sim::media_sys_init();
    sim::trace("RK_MPI_SYS_Init -> 0x%x", rc);
    return rc;
}

RK_S32 RK_MPI_SYS_Exit(void) {
    RK_S32 rc = sim::fault("RK_MPI_SYS_Exit");
    if (!rc) sim::media_shutdown_all();
    sim::trace("RK_MPI_SYS_Exit -> 0x%x", rc);
    return rc;
}

// The platform binds nothing by itself (frames reach the encoder only by
// explicit sends), so an unbind of two valid channel addresses succeeds.
RK_S32 RK_MPI_SYS_UnBind(const MPP_CHN_S *src, const MPP_CHN_S *dst) {
    RK_S32 rc = sim::fault("RK_MPI_SYS_UnBind");
    if (!rc && (!src || !dst)) rc = RK_ERR_NULL_PTR;
    if (!rc && (!sim::valid_chn(src) || !sim::valid_chn(dst))) rc = RK_ERR_ILLEGAL_PARAM;
    if (!rc && !sim::media_sys_open()) rc = RK_ERR_NOT_PERM;
    if (src && dst)
        sim::trace("RK_MPI_SYS_UnBind (%d,%d,%d) (%d,%d,%d) -> 0x%x", src->enModId, src->s32DevId,
                   src->s32ChnId, dst->enModId, dst->s32DevId, dst->s32ChnId, rc);
    else
        sim::trace("RK_MPI_SYS_UnBind null -> 0x%x", rc);
    return rc;
}
