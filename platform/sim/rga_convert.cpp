// SPDX-License-Identifier: MIT
// The simulated 2-D accelerator: NV12 to packed RGB (R, G, B bytes) with
// scaling to the destination size, reading and writing simulated physical
// memory by the descriptors' addresses. Always synchronous.
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <vector>

#include "rk_rga.h"
#include "sim_faults.h"
#include "sim_memory.h"
#include "sim_trace.h"

namespace {

// Converts one NV12 picture to packed RGB inside simulated memory. The entry point asks for an
// injected fault first, then convert checks the formats, resolve turns each descriptor into a
// checked pointer with its strides, and nv12_to_rgb scales if the sizes differ and converts the
// colours. The first failing step decides the status that is returned and traced.
constexpr int kMaxSide = 8192;

struct Image {
    uint8_t *data;
    int width, height, wstride, hstride;
};

uint32_t phys_of(const rga_buffer_t &b) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b.phy_addr)); }

// Checks a descriptor's geometry and resolves its bytes: bytes_per_pixel
// for packed formats; NV12 (bpp 0) has a full luma plane and a half-height
// interleaved chroma plane at the same stride.
IM_STATUS resolve(const rga_buffer_t &b, int bytes_per_pixel, Image *img) {
    img->width = b.width;
    img->height = b.height;
    img->wstride = b.wstride ? b.wstride : b.width;
    img->hstride = b.hstride ? b.hstride : b.height;
    if (b.width <= 0 || b.height <= 0 || b.width > kMaxSide || b.height > kMaxSide) return IM_STATUS_INVALID_PARAM;
    if (img->wstride < b.width || img->hstride < b.height || img->wstride > kMaxSide || img->hstride > kMaxSide)
        return IM_STATUS_INVALID_PARAM;
    uint64_t bytes;
    if (bytes_per_pixel == 0) {
        if (b.width % 2 || b.height % 2 || img->wstride % 2 || img->hstride % 2) return IM_STATUS_INVALID_PARAM;
        bytes = static_cast<uint64_t>(img->wstride) * img->hstride * 3 / 2;
    } else {
        bytes = static_cast<uint64_t>(img->wstride) * bytes_per_pixel * img->hstride;
    }
    // Has to precede phys_of, which cuts the address to 32 bits and could make a larger one look
    // valid.
    if (reinterpret_cast<uintptr_t>(b.phy_addr) > UINT32_MAX) return IM_STATUS_ILLEGAL_PARAM;
    img->data = sim::mem_resolve(phys_of(b), static_cast<size_t>(bytes));
    return img->data ? IM_STATUS_SUCCESS : IM_STATUS_ILLEGAL_PARAM;
}

// Scratch NV12 picture at the destination size, kept per thread.
std::vector<uint8_t> &scaled_scratch() {
    // One buffer per thread lets conversions run in parallel without a lock, and its capacity is
    // reused by later calls.
    thread_local std::vector<uint8_t> buf;
    return buf;
}

IM_STATUS nv12_to_rgb(const Image &src, const Image &dst) {
    const uint8_t *y = src.data;
    // Chroma begins after the full stride area, so hstride counts here and not the visible height.
    const uint8_t *uv = src.data + static_cast<size_t>(src.wstride) * src.hstride;
    int y_stride = src.wstride, uv_stride = src.wstride;
    if (src.width != dst.width || src.height != dst.height) {
        // Rounds up because the destination may have odd sides: 5 x 5 needs 3 x 3 chroma pairs, so
        // the buffer holds 25 + 18 = 43 bytes.
        int uv_w = (dst.width + 1) / 2, uv_h = (dst.height + 1) / 2;
        std::vector<uint8_t> &buf = scaled_scratch();
        buf.resize(static_cast<size_t>(dst.width) * dst.height + static_cast<size_t>(uv_w) * 2 * uv_h);
        uint8_t *sy = buf.data(), *suv = buf.data() + static_cast<size_t>(dst.width) * dst.height;
        if (libyuv::NV12Scale(y, y_stride, uv, uv_stride, src.width, src.height, sy, dst.width, suv, uv_w * 2,
                              dst.width, dst.height, libyuv::kFilterBilinear) != 0)
            return IM_STATUS_FAILED;
        y = sy, uv = suv, y_stride = dst.width, uv_stride = uv_w * 2;
    }
    // libyuv's RAW is R, G, B in memory order, while its RGB24 is B, G, R. The destination stride
    // is in pixels, hence the factor 3.
    if (libyuv::NV12ToRAW(y, y_stride, uv, uv_stride, dst.data, dst.wstride * 3, dst.width, dst.height) != 0)
        return IM_STATUS_FAILED;
    return IM_STATUS_SUCCESS;
}

IM_STATUS convert(const rga_buffer_t &src, const rga_buffer_t &dst, int sfmt, int dfmt) {
    if (sfmt != RK_FORMAT_YCbCr_420_SP || dfmt != RK_FORMAT_RGB_888) return IM_STATUS_NOT_SUPPORTED;
    // A descriptor format of 0 counts as unspecified and defers to the argument; any other value
    // must agree with it.
    if ((src.format && src.format != sfmt) || (dst.format && dst.format != dfmt)) return IM_STATUS_NOT_SUPPORTED;
    Image s{}, d{};
    IM_STATUS rc = resolve(src, 0, &s);
    if (rc == IM_STATUS_SUCCESS) rc = resolve(dst, 3, &d);
    if (rc != IM_STATUS_SUCCESS) return rc;
    return nv12_to_rgb(s, d);
}

}  // namespace

// mode and sync have no effect. A nonzero fault code skips the conversion, leaving the destination
// untouched, and is still traced.
IM_STATUS imcvtcolor_t(rga_buffer_t src, rga_buffer_t dst, int sfmt, int dfmt, int mode, int sync) {
    int32_t fault = sim::fault("imcvtcolor_t");
    IM_STATUS rc = fault ? static_cast<IM_STATUS>(fault) : convert(src, dst, sfmt, dfmt);
    sim::trace("imcvtcolor_t src=0x%x %dx%d fmt=0x%x dst=0x%x %dx%d fmt=0x%x -> %d", phys_of(src), src.width,
               src.height, sfmt, phys_of(dst), dst.width, dst.height, dfmt, static_cast<int>(rc));
    return rc;
}
