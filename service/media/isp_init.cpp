// SPDX-License-Identifier: MIT
// The ISP tuning engine: enumerate the sensor, pick the scene, load the
// board's tuning files, prepare the working size and start.
#include <cstdio>
#include <string>

#include "board_path.h"
#include "globals.h"
#include "media_steps.h"
#include "rk_aiq.h"

namespace {

constexpr int kCameraIndex = 0;
constexpr const char *kMainScene = "normal";
constexpr const char *kSubScene = "day";
constexpr const char *kIqFilesDir = "/oem/usr/share/iqfiles/";
constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;

}  // namespace

int rk_isp_init() {
    rk_aiq_static_info_t info = {};
    rk_aiq_uapi2_sysctl_enumStaticMetas(kCameraIndex, &info);
    info.sensor_info.sensor_name[sizeof info.sensor_info.sensor_name - 1] = '\0';
    if (info.sensor_info.phyId == -1)
        std::printf("WARN: aiq_static_info.sensor_info.phyId is %d\n", info.sensor_info.phyId);
    const char *name = info.sensor_info.sensor_name;
    std::printf("sensor name: %s\n", name);

    if (rk_aiq_uapi2_sysctl_preInit_scene(name, kMainScene, kSubScene) != 0)
        std::printf("rk_aiq_uapi2_sysctl_preInit_scene error, name: %s\n", name);
    std::printf("rk_aiq_uapi2_sysctl_preInit_scene\n");

    // The tuning files lie on the board's read-only partition.
    std::string iq_dir = board_path(kIqFilesDir);
    aiq_ctx = rk_aiq_uapi2_sysctl_init(name, iq_dir.c_str(), nullptr, nullptr);
    std::printf("rk_aiq_uapi2_sysctl_init\n");

    // An engine that gave no context cannot be prepared: report it as a
    // failed prepare instead of handing a null context on.
    if (!aiq_ctx || rk_aiq_uapi2_sysctl_prepare(aiq_ctx, kWidth, kHeight, RK_AIQ_WORKING_MODE_NORMAL) != 0) {
        std::printf("rkaiq engine prepare failed !\n");
        return -1;
    }
    std::printf("rk_aiq_uapi2_sysctl_prepare\n");

    if (rk_aiq_uapi2_sysctl_start(aiq_ctx) != 0) {
        std::printf("rk_aiq_uapi2_sysctl_start  failed\n");
        return -1;
    }
    std::printf("rk_aiq_uapi2_sysctl_start\n");
    return 0;
}

void rk_isp_deinit() {
    if (!aiq_ctx) return;
    if (rk_aiq_uapi2_sysctl_stop(aiq_ctx, false) != 0) std::printf("rk_aiq_uapi2_sysctl_stop  failed\n");
    rk_aiq_uapi2_sysctl_deinit(aiq_ctx);
    aiq_ctx = nullptr;
}
