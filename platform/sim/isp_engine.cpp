// SPDX-License-Identifier: MIT
#include "isp_engine.h"

#include <cstring>
#include <mutex>

#include "rk_aiq.h"
#include "sim_faults.h"
#include "sim_trace.h"

// Simulates the life cycle of the image engine for one context at a time. init makes the context,
// then prepare, start and stop move one shared state between inited, prepared and started, and
// deinit or isp_reset deletes the context and puts the state back to none. g_mutex guards the
// context pointer, the state and the number counter. Each API call asks fault() first, and those
// that take a context trace its number, or 0 when the pointer is not the live one.
struct rk_aiq_sys_ctx_s {
    unsigned number;
};

namespace sim {
namespace {

constexpr XCamReturn kErrState = -1;
constexpr XCamReturn kErrParam = -2;

enum class IspState { kNone, kInited, kPrepared, kStarted };

std::mutex g_mutex;
IspState g_state = IspState::kNone;
rk_aiq_sys_ctx_t *g_ctx = nullptr;
// Starts at 1 because number_of returns 0 for no live context.
unsigned g_next_number = 1;

const char *text(const char *s) { return s ? s : "(null)"; }

bool is_sensor(const char *name) { return name && std::strcmp(name, kSensorName) == 0; }

// Moves the engine from `from` (or `alt`) to `to` when ctx is the live one.
XCamReturn step(const rk_aiq_sys_ctx_t *ctx, IspState from, IspState alt, IspState to) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // ctx is only compared, so a deleted one is not dereferenced. The null test is needed because
    // g_ctx is null before init and would match a null ctx. Both come before the state test: a
    // call after deinit gets kErrParam, not kErrState.
    if (!ctx || ctx != g_ctx) return kErrParam;
    if (g_state != from && g_state != alt) return kErrState;
    g_state = to;
    return 0;
}

// The number of ctx when it is the live context, else 0 (a stale or
// foreign pointer is never read).
unsigned number_of(const rk_aiq_sys_ctx_t *ctx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return (ctx && ctx == g_ctx) ? g_ctx->number : 0;
}

}  // namespace

void isp_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_ctx;
    g_ctx = nullptr;
    g_state = IspState::kNone;
}

}  // namespace sim

XCamReturn rk_aiq_uapi2_sysctl_enumStaticMetas(int index, rk_aiq_static_info_t *info) {
    XCamReturn rc = sim::fault("rk_aiq_uapi2_sysctl_enumStaticMetas");
    if (!rc && (!info || index != 0)) rc = sim::kErrParam;
    if (!rc) {
        *info = rk_aiq_static_info_t{};
        // The record was just value-initialised and at most size - 1 bytes are copied, so the name
        // stays terminated.
        std::strncpy(info->sensor_info.sensor_name, sim::kSensorName, sizeof info->sensor_info.sensor_name - 1);
        // What fault() returns for this name is used as the id, not as an error.
        info->sensor_info.phyId = sim::fault("rk_aiq_static_phyId");
    }
    sim::trace("rk_aiq_uapi2_sysctl_enumStaticMetas %d phyId=%d -> %d", index,
               (!rc && info) ? info->sensor_info.phyId : 0, rc);
    return rc;
}

// Only before init, and only for the sensor the engine knows.
XCamReturn rk_aiq_uapi2_sysctl_preInit_scene(const char *sensor, const char *main_scene, const char *sub_scene) {
    XCamReturn rc = sim::fault("rk_aiq_uapi2_sysctl_preInit_scene");
    if (!rc && (!sim::is_sensor(sensor) || !main_scene || !*main_scene || !sub_scene || !*sub_scene))
        rc = sim::kErrParam;
    if (!rc) {
        std::lock_guard<std::mutex> lock(sim::g_mutex);
        if (sim::g_state != sim::IspState::kNone) rc = sim::kErrState;
    }
    sim::trace("rk_aiq_uapi2_sysctl_preInit_scene %s %s %s -> %d", sim::text(sensor), sim::text(main_scene),
               sim::text(sub_scene), rc);
    return rc;
}

// One context at a time: a second init before deinit gives none.
rk_aiq_sys_ctx_t *rk_aiq_uapi2_sysctl_init(const char *sensor, const char *iq_dir, rk_aiq_error_cb,
                                           rk_aiq_metas_cb) {
    rk_aiq_sys_ctx_t *ctx = nullptr;
    bool ok = !sim::fault("rk_aiq_uapi2_sysctl_init") && sim::is_sensor(sensor) && iq_dir && *iq_dir;
    if (ok) {
        std::lock_guard<std::mutex> lock(sim::g_mutex);
        if (sim::g_state == sim::IspState::kNone) {
            ctx = new rk_aiq_sys_ctx_t{sim::g_next_number++};
            sim::g_ctx = ctx;
            sim::g_state = sim::IspState::kInited;
        }
    }
    // Traced after the lock's block, because number_of takes the same non-recursive mutex. A
    // refused init leaves ctx null and traces 0.
    sim::trace("rk_aiq_uapi2_sysctl_init %s %s -> %u", sim::text(sensor), sim::text(iq_dir), sim::number_of(ctx));
    return ctx;
}

XCamReturn rk_aiq_uapi2_sysctl_prepare(const rk_aiq_sys_ctx_t *ctx, uint32_t width, uint32_t height,
                                       rk_aiq_working_mode_t mode) {
    XCamReturn rc = sim::fault("rk_aiq_uapi2_sysctl_prepare");
    if (!rc && (width == 0 || height == 0 || mode != RK_AIQ_WORKING_MODE_NORMAL)) rc = sim::kErrParam;
    // Both inited and prepared are accepted, so prepare may be repeated, for example with another
    // size; a started engine must be stopped first.
    if (!rc) rc = sim::step(ctx, sim::IspState::kInited, sim::IspState::kPrepared, sim::IspState::kPrepared);
    sim::trace("rk_aiq_uapi2_sysctl_prepare %u %u %u %d -> %d", sim::number_of(ctx), width, height,
               static_cast<int>(mode), rc);
    return rc;
}

XCamReturn rk_aiq_uapi2_sysctl_start(const rk_aiq_sys_ctx_t *ctx) {
    XCamReturn rc = sim::fault("rk_aiq_uapi2_sysctl_start");
    // from and alt are the same here, so only a prepared engine starts; a second start gives
    // kErrState.
    if (!rc) rc = sim::step(ctx, sim::IspState::kPrepared, sim::IspState::kPrepared, sim::IspState::kStarted);
    sim::trace("rk_aiq_uapi2_sysctl_start %u -> %d", sim::number_of(ctx), rc);
    return rc;
}

XCamReturn rk_aiq_uapi2_sysctl_stop(const rk_aiq_sys_ctx_t *ctx, bool keep_ext_hw_st) {
    XCamReturn rc = sim::fault("rk_aiq_uapi2_sysctl_stop");
    // Stopping goes back to prepared, not to inited, so start can follow without another prepare.
    if (!rc) rc = sim::step(ctx, sim::IspState::kStarted, sim::IspState::kStarted, sim::IspState::kPrepared);
    sim::trace("rk_aiq_uapi2_sysctl_stop %u %d -> %d", sim::number_of(ctx), keep_ext_hw_st ? 1 : 0, rc);
    return rc;
}

// Ends the context in any state (a started engine stops first). Nothing
// reports a failure here, so a fault entry only counts the call.
void rk_aiq_uapi2_sysctl_deinit(rk_aiq_sys_ctx_t *ctx) {
    sim::fault("rk_aiq_uapi2_sysctl_deinit");
    // Read before the delete, since afterwards the context is no longer live and the trace would
    // show 0.
    unsigned number = sim::number_of(ctx);
    {
        std::lock_guard<std::mutex> lock(sim::g_mutex);
        if (ctx && ctx == sim::g_ctx) {
            delete sim::g_ctx;
            sim::g_ctx = nullptr;
            sim::g_state = sim::IspState::kNone;
        }
    }
    sim::trace("rk_aiq_uapi2_sysctl_deinit %u -> 0", number);
}
