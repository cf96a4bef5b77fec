// SPDX-License-Identifier: MIT
#include "jpeg_image.h"

#include <jpeglib.h>
#include <setjmp.h>

#include <cstdio>

namespace testing_support {

namespace {
// Decodes a JPEG held in memory into packed RGB, turning libjpeg's fatal errors into a false
// result. The library's default error handler ends the process, so on_error jumps back into
// decode_jpeg instead. It casts the library's pointer to pub back to ErrorMgr, which works only
// while pub is the first member.
struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
void on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorMgr *>(cinfo->err)->jump, 1); }
void on_message(j_common_ptr) {}
}  // namespace

bool decode_jpeg(const std::string &bytes, RgbImage *out) {
    if (bytes.size() < 4) return false;
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    // Returns 0 when first called and 1 after a jump from on_error, so it must come before the
    // first libjpeg call that can fail.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out->rgb[static_cast<size_t>(cinfo.output_scanline) * out->width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // Truncated data is only a warning to libjpeg, which fills in the rest of the picture. The
    // count therefore decides the result, and out may hold pixels even when it is false.
    bool complete = err.pub.num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return complete;
}

}  // namespace testing_support
