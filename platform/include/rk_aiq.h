// SPDX-License-Identifier: MIT
/* The board's ISP tuning engine, as visiond uses it. */
#ifndef RK_AIQ_H
#define RK_AIQ_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int XCamReturn; /* 0 = success */

typedef enum { RK_AIQ_WORKING_MODE_NORMAL = 0 } rk_aiq_working_mode_t;

typedef struct {
    char sensor_name[64]; /* the sensor's media entity name */
    int32_t phyId;
} rk_aiq_sensor_info_t;

typedef struct {
    rk_aiq_sensor_info_t sensor_info;
    bool has_lens_vcm;
    bool has_fl;
} rk_aiq_static_info_t;

// The struct stays incomplete here, so callers can only carry the pointer from init through
// prepare, start and stop to deinit.
typedef struct rk_aiq_sys_ctx_s rk_aiq_sys_ctx_t;
// Neither callback type carries a user pointer, so a handler has to reach its own state through
// something static.
typedef void (*rk_aiq_error_cb)(void *err_info);
typedef void (*rk_aiq_metas_cb)(void *metas);

XCamReturn rk_aiq_uapi2_sysctl_enumStaticMetas(int index, rk_aiq_static_info_t *static_info);
XCamReturn rk_aiq_uapi2_sysctl_preInit_scene(const char *sns_ent_name, const char *main_scene,
                                             const char *sub_scene);
// Hands back the context itself instead of an XCamReturn, so the zero test is reversed: null means
// failure here, while 0 means success for the calls around it.
rk_aiq_sys_ctx_t *rk_aiq_uapi2_sysctl_init(const char *sns_ent_name, const char *iq_file_dir,
                                           rk_aiq_error_cb err_cb, rk_aiq_metas_cb metas_cb);
XCamReturn rk_aiq_uapi2_sysctl_prepare(const rk_aiq_sys_ctx_t *ctx, uint32_t width,
                                       uint32_t height, rk_aiq_working_mode_t mode);
XCamReturn rk_aiq_uapi2_sysctl_start(const rk_aiq_sys_ctx_t *ctx);
XCamReturn rk_aiq_uapi2_sysctl_stop(const rk_aiq_sys_ctx_t *ctx, bool keep_ext_hw_st);
// Gives no result, so a caller cannot learn whether the teardown worked.
void rk_aiq_uapi2_sysctl_deinit(rk_aiq_sys_ctx_t *ctx);

#ifdef __cplusplus
}
#endif

#endif
