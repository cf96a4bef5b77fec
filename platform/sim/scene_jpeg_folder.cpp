// SPDX-License-Identifier: MIT
#include "scene_jpeg_folder.h"

#include <dirent.h>
#include <jpeglib.h>
#include <libyuv.h>
#include <setjmp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim_palette.h"

namespace sim {
namespace {

// Serves the pictures of a folder as NV12 frames. jpeg_folder_source lists and sorts the files
// once, and JpegFolderSource::render then picks one by frame number. The files at the front of the
// list have a cache slot each, filled when first shown; those beyond the slots are decoded again
// at each showing. On a miss, decode_file gives an ARGB picture that cover_frame crops, scales and
// converts, while grey_frame stands in when decoding fails.
constexpr size_t kCacheMax = 16;

struct JpegError {
    // Must stay the first member: cinfo->err points at pub, and on_jpeg_error casts that pointer
    // back to JpegError to reach jump.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg's default handler ends the process, and a handler must not return to the library, so
// this one jumps back into decode_file.
void on_jpeg_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
void on_jpeg_message(j_common_ptr) {}

bool has_jpeg_suffix(const std::string &name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends = [&](const char *s) {
        size_t n = std::strlen(s);
        // The strict comparison leaves out a file whose whole name is just ".jpg".
        return lower.size() > n && lower.compare(lower.size() - n, n, s) == 0;
    };
    return ends(".jpg") || ends(".jpeg");
}

std::vector<std::string> list_pictures(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (has_jpeg_suffix(e->d_name)) out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    // readdir promises no order, so sorting is what ties a frame number to the same picture on
    // every run.
    std::sort(out.begin(), out.end());
    return out;
}

// Decodes a JPEG file into ARGB (libyuv byte order), using libjpeg's own
// downscaling while the result still covers the frame. Only plain data
// lives across setjmp.
bool decode_file(FILE *f, std::vector<uint8_t> *argb, int *w, int *h) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_jpeg_error;
    err.pub.output_message = on_jpeg_message;
    // A libjpeg error further down comes back here with a non-zero value. The output vector and
    // the open file belong to the caller, so only the decompressor needs releasing.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Blue first in memory is what libyuv calls ARGB, so the rows need no reordering afterwards.
    cinfo.out_color_space = JCS_EXT_BGRA;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    // Halves the size while both sides still cover the frame, down to an eighth at most. A 2560 x
    // 1920 picture passes at 1280 x 960 and at 640 x 480, then stops with scale_denom 4.
    while (cinfo.scale_denom < 8 && cinfo.image_width / (cinfo.scale_denom * 2) >= kFrameWidth &&
           cinfo.image_height / (cinfo.scale_denom * 2) >= kFrameHeight)
        cinfo.scale_denom *= 2;
    jpeg_start_decompress(&cinfo);
    *w = static_cast<int>(cinfo.output_width);
    *h = static_cast<int>(cinfo.output_height);
    argb->resize(static_cast<size_t>(*w) * *h * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh
        // for each pass.
        JSAMPROW row = argb->data() + static_cast<size_t>(cinfo.output_scanline) * *w * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return *w > 0 && *h > 0;
}

class JpegFolderSource : public FrameSource {
public:
    explicit JpegFolderSource(std::vector<std::string> files)
        : files_(std::move(files)), cache_(std::min(files_.size(), kCacheMax)) {}

    void render(uint64_t n, uint8_t *nv12) override {
        // Needs at least one file, or the modulo divides by zero; jpeg_folder_source refuses an
        // empty list.
        size_t index = static_cast<size_t>(n % files_.size());
        if (index < cache_.size() && !cache_[index].empty()) {
            std::memcpy(nv12, cache_[index].data(), kFrameBytes);
            return;
        }
        load(files_[index], nv12);
        if (index < cache_.size()) cache_[index].assign(nv12, nv12 + kFrameBytes);
    }

private:
    void load(const std::string &path, uint8_t *nv12) {
        FILE *f = std::fopen(path.c_str(), "rb");
        int w = 0, h = 0;
        bool ok = f && decode_file(f, &argb_, &w, &h);
        if (f) std::fclose(f);
        if (ok)
            cover_frame(argb_, w, h, &scaled_, nv12);
        else
            grey_frame(nv12);
    }

    std::vector<std::string> files_;
    std::vector<std::vector<uint8_t>> cache_;
    std::vector<uint8_t> argb_;
    std::vector<uint8_t> scaled_;
};

}  // namespace

// Scales the centre part of the picture with the frame's aspect ratio to
// exactly 640 x 480, then converts it to NV12.
void cover_frame(const std::vector<uint8_t> &argb, int w, int h, std::vector<uint8_t> *scaled,
                 uint8_t *nv12) {
    int cw = w, ch = h;
    // Compares the aspect ratios by cross-multiplying, in 64 bits against overflow. For 1920 x
    // 1080, 921600 > 691200, so the width is cut to 1440 and the crop starts at column 240.
    if (static_cast<int64_t>(w) * kFrameHeight > static_cast<int64_t>(h) * kFrameWidth)
        cw = static_cast<int>(static_cast<int64_t>(h) * kFrameWidth / kFrameHeight);
    else
        ch = static_cast<int>(static_cast<int64_t>(w) * kFrameHeight / kFrameWidth);
    // Very thin pictures can round to nothing: 1 x 1000 gives a height of 480 / 640 = 0, raised
    // here to 1.
    cw = std::max(cw, 1);
    ch = std::max(ch, 1);
    const uint8_t *src = argb.data() + (static_cast<size_t>((h - ch) / 2) * w + (w - cw) / 2) * 4;
    scaled->resize(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4);
    libyuv::ARGBScale(src, w * 4, cw, ch, scaled->data(), kFrameWidth * 4, kFrameWidth, kFrameHeight,
                      libyuv::kFilterBilinear);
    libyuv::ARGBToNV12(scaled->data(), kFrameWidth * 4, nv12, kFrameWidth, nv12 + kFrameWidth * kFrameHeight,
                       kFrameWidth, kFrameWidth, kFrameHeight);
}

// Adding 127 before dividing by 255 rounds to the nearest step: a grey of 128 gives 28159 / 255 =
// 110 and a luma of 126, where plain truncation would give 125.
void grey_frame(uint8_t *nv12) {
    // BT.601 limited range luma of the background grey; chroma neutral.
    uint8_t y = static_cast<uint8_t>(16 + (kBackgroundGrey * 219 + 127) / 255);
    std::memset(nv12, y, kFrameWidth * kFrameHeight);
    std::memset(nv12 + kFrameWidth * kFrameHeight, 128, kFrameWidth * kFrameHeight / 2);
}

std::unique_ptr<FrameSource> jpeg_folder_source(const std::string &dir, std::string *error) {
    std::vector<std::string> files = list_pictures(dir);
    if (files.empty()) {
        *error = dir + ": no .jpg or .jpeg pictures";
        return nullptr;
    }
    return std::make_unique<JpegFolderSource>(std::move(files));
}

}  // namespace sim
