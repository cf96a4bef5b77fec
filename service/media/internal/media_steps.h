// SPDX-License-Identifier: MIT
// The steps of media bring-up and teardown, one file each.
#pragma once

// ISP tuning engine: 0, or -1 when preparing or starting the engine failed.
// Its progress lines go to standard output.
int rk_isp_init();
void rk_isp_deinit();

// Video input device 0, pipe 0, channel 1: 0 or the failing call's code.
int vi_init();

// Encoder channel 0, motion JPEG; its results are reported, not returned.
void venc_init();

// Overlay region 0 on encoder channel 0 with a clear canvas: 0 or the code.
int rgn_init();

// The shared preview stream record with zeroed storage for one pack.
void venc_stream_init();
void venc_stream_deinit();

// The UART: opens and configures it, or ends the process with status -1.
void uart_init();
void uart_deinit();
