// SPDX-License-Identifier: MIT
/* The board's 2-D accelerator: colour conversion by physical address. */
#ifndef RK_RGA_H
#define RK_RGA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RK_FORMAT_RGB_888 0x200      /* packed RGB, 8 bits a component */
#define RK_FORMAT_YCbCr_420_SP 0xA00 /* NV12 */

typedef enum {
    IM_STATUS_NOERROR = 2,
    IM_STATUS_SUCCESS = 1,
    IM_STATUS_NOT_SUPPORTED = -1,
    IM_STATUS_OUT_OF_MEMORY = -2,
    IM_STATUS_INVALID_PARAM = -3,
    IM_STATUS_ILLEGAL_PARAM = -4,
    IM_STATUS_FAILED = 0,
} IM_STATUS;

/* An image descriptor. Only the physical address, sizes, strides and
 * format are used; every other field stays zero. */
typedef struct {
    void *vir_addr;
    void *phy_addr; /* physical address (32 bits on the board) */
    int fd;
    int width;
    int height;
    int wstride;
    int hstride;
    int format;
    int color_space_mode;
    int global_alpha;
    int rd_mode;
} rga_buffer_t;

/* Converts src (format sfmt) into dst (format dfmt), scaling to dst's size.
 * With sync 1 the call returns when dst is written. Negative on failure. */
IM_STATUS imcvtcolor_t(rga_buffer_t src, rga_buffer_t dst, int sfmt, int dfmt, int mode,
                       int sync);

#ifdef __cplusplus
}
#endif

#endif
