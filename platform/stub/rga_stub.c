// SPDX-License-Identifier: MIT
/* rk_rga.h as librga.so: every function aborts, naming itself. */
#include "rk_rga.h"

#include "platform_stub.h"

IM_STATUS imcvtcolor_t(rga_buffer_t src, rga_buffer_t dst, int sfmt, int dfmt, int mode, int sync) {
    platform_stub_called("imcvtcolor_t");
}
