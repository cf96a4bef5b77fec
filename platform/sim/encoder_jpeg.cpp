// SPDX-License-Identifier: MIT
#include "encoder_jpeg.h"

#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <setjmp.h>


namespace sim {
namespace {

// Blends overlay pixels into a 32-bit picture and compresses the picture to JPEG with libjpeg. The
// library reports a fatal error through a callback that must not return, so the handler jumps back
// into jpeg_compress_argb, which cleans up and returns false. A full output buffer takes the same
// path.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// The cast works because pub is the first member of JpegError, so it must stay first.
void on_jpeg_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }

uint8_t mix(uint8_t over, uint8_t under, uint32_t alpha) {
    // Adding 127 rounds to nearest: 200 over 101 at alpha 128 is 38427 / 255 = 150.7 and gives
    // 151.
    return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

}  // namespace

void overlay_blend(uint8_t *argb, int width, int height, const Overlay &overlay) {
    for (const OverlayPixel &p : overlay.pixels) {
        if (p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) continue;
        uint8_t *px = argb + (static_cast<size_t>(p.y) * width + p.x) * 4;
        px[0] = mix(p.b, px[0], p.alpha);
        px[1] = mix(p.g, px[1], p.alpha);
        px[2] = mix(p.r, px[2], p.alpha);
    }
}

// Compresses straight into `out`; running out of room is an error, so no
// memory is allocated behind the caller's back.
bool jpeg_compress_argb(const uint8_t *argb, int width, int height, int quality, uint8_t *out, size_t cap,
                        size_t *len) {
    jpeg_compress_struct cinfo;
    JpegError err;
    jpeg_destination_mgr dest;
    dest.next_output_byte = out;
    dest.free_in_buffer = cap;
    dest.init_destination = [](j_compress_ptr) {};
    dest.empty_output_buffer = [](j_compress_ptr c) -> boolean {
        ERREXIT(c, JERR_BUFFER_SIZE);
        return FALSE;
    };
    dest.term_destination = [](j_compress_ptr) {};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    // The order matters: the defaults depend on the input colour space and set a quality of their
    // own, which the next call replaces.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(argb + static_cast<size_t>(cinfo.next_scanline) * width * 4);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Finishing writes out the last bytes, so the length is right only afterwards: a cap of 4096
    // with 1096 bytes free gives 3000.
    jpeg_finish_compress(&cinfo);
    *len = cap - dest.free_in_buffer;
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace sim
