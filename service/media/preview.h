// SPDX-License-Identifier: MIT
// Preview JPEG access: the newest encoded picture, held without a copy, and
// the stages' drop of a picture nobody fetched.
#pragma once

// 0: a picture is held, *addr/*len describe its JPEG bytes; call
// rk_preview_jpeg_release() on the same thread when done. Nonzero: the
// platform's code, *addr null, *len -1.
int rk_preview_jpeg_get(unsigned char **addr, int *len);
int rk_preview_jpeg_release();
// Drops one waiting preview picture, if any, without waiting.
void clear_venc();
