// SPDX-License-Identifier: MIT
/* rk_aiq.h as librkaiq.so: every function aborts, naming itself. */
#include "rk_aiq.h"

#include "platform_stub.h"

// Lets code that uses the rk_aiq calls link with no vendor library present. Each function passes
// its own name to platform_stub_called(), which prints it and aborts. That helper is declared
// _Noreturn, so the functions with a result need no return statement and their callers never see a
// status.
XCamReturn rk_aiq_uapi2_sysctl_enumStaticMetas(int index, rk_aiq_static_info_t *static_info) {
    platform_stub_called("rk_aiq_uapi2_sysctl_enumStaticMetas");
}

XCamReturn rk_aiq_uapi2_sysctl_preInit_scene(const char *sns_ent_name, const char *main_scene, const char *sub_scene) {
    platform_stub_called("rk_aiq_uapi2_sysctl_preInit_scene");
}

// Neither callback is stored or called, and no context pointer comes back for the other calls to
// take.
rk_aiq_sys_ctx_t * rk_aiq_uapi2_sysctl_init(const char *sns_ent_name, const char *iq_file_dir, rk_aiq_error_cb err_cb, rk_aiq_metas_cb metas_cb) {
    platform_stub_called("rk_aiq_uapi2_sysctl_init");
}

XCamReturn rk_aiq_uapi2_sysctl_prepare(const rk_aiq_sys_ctx_t *ctx, uint32_t width, uint32_t height, rk_aiq_working_mode_t mode) {
    platform_stub_called("rk_aiq_uapi2_sysctl_prepare");
}

XCamReturn rk_aiq_uapi2_sysctl_start(const rk_aiq_sys_ctx_t *ctx) {
    platform_stub_called("rk_aiq_uapi2_sysctl_start");
}

XCamReturn rk_aiq_uapi2_sysctl_stop(const rk_aiq_sys_ctx_t *ctx, bool keep_ext_hw_st) {
    platform_stub_called("rk_aiq_uapi2_sysctl_stop");
}

void rk_aiq_uapi2_sysctl_deinit(rk_aiq_sys_ctx_t *ctx) {
    platform_stub_called("rk_aiq_uapi2_sysctl_deinit");
}
