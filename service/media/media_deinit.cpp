// SPDX-License-Identifier: MIT
// Media teardown, the reverse of bring-up. Every step is taken even when an
// earlier one failed; failures are logged.
#include <atomic>

#include "log.h"
#include "media.h"
#include "media_steps.h"
#include "rk_media.h"

namespace {

std::atomic<media_users_stop_fn> users_stop{nullptr};

const MPP_CHN_S kVenc = {RK_ID_VENC, 0, 0};
const MPP_CHN_S kVi = {RK_ID_VI, 0, 1};

void rgn_deinit() {
    RK_S32 ret = RK_MPI_RGN_DetachFromChn(0, &kVenc);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_RGN_DetachFromChn fail %x\n", ret);
    ret = RK_MPI_RGN_Destroy(0);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_RGN_Destroy fail %x\n", ret);
}

void channels_deinit() {
    RK_S32 ret = RK_MPI_SYS_UnBind(&kVi, &kVenc);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_SYS_UnBind fail %x\n", ret);
    ret = RK_MPI_VI_DisableChn(0, 1);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_VI_DisableChn:%x\n", ret);
    ret = RK_MPI_VENC_StopRecvFrame(0);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_VENC_StopRecvFrame:%x\n", ret);
    ret = RK_MPI_VENC_DestroyChn(0);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_VENC_DestroyChn fail %x\n", ret);
    ret = RK_MPI_VI_DisableDev(0);
    if (ret != 0) LOG("rk_deinit", "RK_MPI_VI_DisableDev fail %x\n", ret);
}

}  // namespace

void media_set_users_stop(media_users_stop_fn stop) { users_stop.store(stop); }

int rk_deinit() {
    // No frame loop or stage may use a channel, the region or the port
    // while they are torn down.
    if (media_users_stop_fn stop = users_stop.load()) stop();
    uart_deinit();
    rgn_deinit();
    channels_deinit();
    venc_stream_deinit();
    rk_isp_deinit();
    RK_MPI_SYS_Exit();
    return 0;
}
