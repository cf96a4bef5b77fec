// SPDX-License-Identifier: MIT
#include "camera_device.h"

#include <mutex>

#include "camera_channel.h"
#include "media_system.h"
#include "rk_media.h"
#include "sim_faults.h"
#include "sim_settings.h"
#include "sim_trace.h"

namespace sim {
namespace {

// Keeps the state of video input device 0 as three flags and an attribute record, all guarded by
// one mutex. Power-on loads them from the preset; after that the RK_MPI_VI calls move the device
// along: attributes can be set while it is disabled, binding needs it enabled, and disabling drops
// the binding. Each of these calls passes check_dev first, touches the state under the lock, and
// traces its result after letting the lock go. The device counts as ready when it is both enabled
// and bound.
struct Device {
    bool configured = false;
    bool enabled = false;
    bool bound = false;
    VI_DEV_ATTR_S attr{};
};

std::mutex g_mutex;
Device g_dev;

// Common checks of every device call: platform open, device 0 exists.
RK_S32 check_dev(const char *call, VI_DEV dev) {
    // A nonzero code from fault() wins over the other checks, so it comes back even for a closed
    // platform or a wrong device number.
    RK_S32 rc = fault(call);
    if (rc) return rc;
    if (!media_sys_open()) return RK_ERR_NOT_PERM;
    if (dev != 0) return RK_ERR_ILLEGAL_PARAM;
    return 0;
}

}  // namespace

void camera_device_power_on() {
    ViPreset preset = setting_vi_preset();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Starting from a fresh Device drops attributes left from an earlier run, so a configured
    // preset hands out value-initialised attributes until a set call replaces them.
    g_dev = Device{};
    g_dev.configured = preset.configured;
    g_dev.enabled = preset.enabled;
    g_dev.bound = preset.enabled;
}

void camera_device_shutdown() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dev = Device{};
}

bool camera_device_ready() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dev.enabled && g_dev.bound;
}

}  // namespace sim

using sim::check_dev;
using sim::g_dev;
using sim::g_mutex;

RK_S32 RK_MPI_VI_GetDevAttr(VI_DEV dev, VI_DEV_ATTR_S *attr) {
    RK_S32 rc = check_dev("RK_MPI_VI_GetDevAttr", dev);
    if (!rc && !attr) rc = RK_ERR_NULL_PTR;
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_dev.configured)
            *attr = g_dev.attr;
        else
            rc = RK_ERR_VI_NOT_CONFIG;
    }
    sim::trace("RK_MPI_VI_GetDevAttr %d -> 0x%x", dev, rc);
    return rc;
}

RK_S32 RK_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S *attr) {
    RK_S32 rc = check_dev("RK_MPI_VI_SetDevAttr", dev);
    if (!rc && !attr) rc = RK_ERR_NULL_PTR;
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_dev.enabled) {
            rc = RK_ERR_NOT_PERM;  // attributes change only on a disabled device
        } else {
            g_dev.attr = *attr;
            g_dev.configured = true;
        }
    }
    sim::trace("RK_MPI_VI_SetDevAttr %d -> 0x%x", dev, rc);
    return rc;
}

// 0 means enabled; a nonzero code means not enabled.
RK_S32 RK_MPI_VI_GetDevIsEnable(VI_DEV dev) {
    RK_S32 rc = check_dev("RK_MPI_VI_GetDevIsEnable", dev);
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_dev.enabled) rc = RK_ERR_NOT_PERM;
    }
    sim::trace("RK_MPI_VI_GetDevIsEnable %d -> 0x%x", dev, rc);
    return rc;
}

RK_S32 RK_MPI_VI_EnableDev(VI_DEV dev) {
    RK_S32 rc = check_dev("RK_MPI_VI_EnableDev", dev);
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_dev.enabled = true;
    }
    sim::trace("RK_MPI_VI_EnableDev %d -> 0x%x", dev, rc);
    return rc;
}

// Disabling the device also stops its channel, as pulling the sensor would.
RK_S32 RK_MPI_VI_DisableDev(VI_DEV dev) {
    RK_S32 rc = check_dev("RK_MPI_VI_DisableDev", dev);
    if (!rc) {
        // This lock ends with its block, before the channel is stopped: g_mutex is not recursive,
        // so holding it there would deadlock if that code asked camera_device_ready().
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_dev.enabled) rc = RK_ERR_NOT_PERM;
    }
    if (!rc) {
        sim::camera_channel_stop_all();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_dev.enabled = false;
        // Clearing bound too means that a device enabled again needs a new bind call before it is
        // ready; its attributes stay.
        g_dev.bound = false;
    }
    sim::trace("RK_MPI_VI_DisableDev %d -> 0x%x", dev, rc);
    return rc;
}

// The service passes a pipe count of 0 with the first pipe set; the
// platform reads the first pipe either way. Only pipe 0 exists.
RK_S32 RK_MPI_VI_SetDevBindPipe(VI_DEV dev, const VI_DEV_BIND_PIPE_S *bind) {
    RK_S32 rc = check_dev("RK_MPI_VI_SetDevBindPipe", dev);
    if (!rc && !bind) rc = RK_ERR_NULL_PTR;
    // A u32Num of 0 or 1 passes and 2 is refused. The null check must stay ahead of this line,
    // which reads through bind.
    if (!rc && (bind->u32Num > 1 || bind->PipeId[0] != 0)) rc = RK_ERR_ILLEGAL_PARAM;
    if (!rc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_dev.enabled)
            rc = RK_ERR_NOT_PERM;
        else
            g_dev.bound = true;
    }
    if (bind)
        sim::trace("RK_MPI_VI_SetDevBindPipe %d %u %d -> 0x%x", dev, bind->u32Num, bind->PipeId[0], rc);
    else
        sim::trace("RK_MPI_VI_SetDevBindPipe %d null -> 0x%x", dev, rc);
    return rc;
}
