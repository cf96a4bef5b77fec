// SPDX-License-Identifier: MIT
// Media bring-up, once at start-up: ISP, media system, video input, encoder,
// overlay region, preview stream record, UART. A failing step is logged and
// returned; the steps before it stay in place.
#include "log.h"
#include "media.h"
#include "media_steps.h"
#include "rk_media.h"

int rk_init() {
    int ret = rk_isp_init();
    if (ret != 0) {
        LOG("rk_init", "isp init failed:%x\n", ret);
        return ret;
    }
    ret = RK_MPI_SYS_Init();
    if (ret != 0) {
        LOG("rk_init", "rk mpi sys init fail!%x\n", ret);
        return ret;
    }
    ret = vi_init();
    if (ret != 0) {
        LOG("rk_init", "vi %d:%d init failed:%x\n", 0, 1, ret);
        return ret;
    }
    venc_init();
    ret = rgn_init();
    if (ret != 0) {
        LOG("rk_init", "create %d rgn venc failed:%x\n", 0, ret);
        return ret;
    }
    venc_stream_init();
    uart_init();
    return 0;
}
