// Placeholder until media bring-up lands.
#include "media.h"

// Bring-up and teardown succeed without doing anything, and a preview get always fails with -1.
int rk_init() { return 0; }
int rk_deinit() { return 0; }
int rk_preview_jpeg_get(unsigned char **addr, int *len) {
    *addr = nullptr;
    *len = -1;
    return -1;
}
int rk_preview_jpeg_release() { return 0; }
void clear_venc() {}
