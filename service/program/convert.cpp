// SPDX-License-Identifier: MIT
// Output tensor conversions. The detector path is a transpose of every
// channel group (positions x C2 -> C2 x positions); for the usual C2 = 16 it
// runs on 16 x 16 byte tiles in vector registers.
#include "tensor_convert.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

void plain_output_shape(const rknn_tensor_attr &plain, int *C, int *H, int *W) {
    *C = static_cast<int>(plain.dims[1]);
    if (plain.n_dims <= 2) {
        *H = 1;
        *W = 1;
    } else if (plain.n_dims == 3) {
        *H = static_cast<int>(plain.dims[2]);
        *W = 1;
    } else {
        *H = static_cast<int>(plain.dims[2]);
        *W = static_cast<int>(plain.dims[3]);
    }
}

namespace {

// One channel group of any C2: channel k of the group is every C2-th byte.
void group_generic(const int8_t *src, size_t positions, size_t c2, size_t channels, int8_t *dst,
                   size_t dst_stride) {
    if (c2 == 1) {
        std::memcpy(dst, src, positions);
        return;
    }
    for (size_t k = 0; k < channels; ++k) {
        const int8_t *s = src + k;
        int8_t *d = dst + k * dst_stride;
        for (size_t p = 0; p < positions; ++p) d[p] = s[p * c2];
    }
}

#if defined(__SSE2__) || defined(__ARM_NEON)
#if defined(__SSE2__)
using vec16 = __m128i;
inline vec16 load16(const int8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store16(int8_t *p, vec16 v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
inline void zip16(vec16 a, vec16 b, vec16 *lo, vec16 *hi) {
    *lo = _mm_unpacklo_epi8(a, b);
    *hi = _mm_unpackhi_epi8(a, b);
}
#else
using vec16 = int8x16_t;
inline vec16 load16(const int8_t *p) { return vld1q_s8(p); }
inline void store16(int8_t *p, vec16 v) { vst1q_s8(p, v); }
inline void zip16(vec16 a, vec16 b, vec16 *lo, vec16 *hi) {
    int8x16x2_t z = vzipq_s8(a, b);
    *lo = z.val[0];
    *hi = z.val[1];
}
#endif

// Four rounds of interleaving row i with row i + 8 transpose a 16 x 16
// byte matrix held in 16 registers.
inline void transpose16x16(vec16 *x) {
    // Fully unrolled, so that the tile stays in registers at any -O level.
    vec16 y[16];
#pragma GCC unroll 2
    for (int round = 0; round < 2; ++round) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) zip16(x[i], x[i + 8], &y[2 * i], &y[2 * i + 1]);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) zip16(y[i], y[i + 8], &x[2 * i], &x[2 * i + 1]);
    }
}

// One channel group with C2 = 16: positions are 16-byte records.
void group_c2_16(const int8_t *src, size_t positions, size_t channels, int8_t *dst, size_t dst_stride) {
    size_t p = 0;
    vec16 x[16];
    for (; p + 16 <= positions; p += 16) {
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) x[j] = load16(src + (p + j) * 16);
        transpose16x16(x);
        if (channels == 16) {
            // A full group: stores straight from the registers.
#pragma GCC unroll 16
            for (size_t k = 0; k < 16; ++k) store16(dst + k * dst_stride + p, x[k]);
        } else {
            for (size_t k = 0; k < channels; ++k) store16(dst + k * dst_stride + p, x[k]);
        }
    }
    if (p < positions) group_generic(src + p * 16, positions - p, 16, channels, dst + p, dst_stride);
}
#else
void group_c2_16(const int8_t *src, size_t positions, size_t channels, int8_t *dst, size_t dst_stride) {
    group_generic(src, positions, 16, channels, dst, dst_stride);
}
#endif

}  // namespace

void NC1HWC2_int8_to_NCHW_int8(const int8_t *src, const uint32_t *native_dims, int C, int H, int W,
                               int8_t *dst) {
    const size_t n = native_dims[0];
    const size_t c1 = native_dims[1];
    const size_t group_positions = static_cast<size_t>(native_dims[2]) * native_dims[3];
    const size_t c2 = native_dims[4];
    if (static_cast<int32_t>(native_dims[0]) <= 0 || C <= 0 || H <= 0 || W <= 0 || c2 == 0) return;

    const size_t channels = static_cast<size_t>(C);
    const size_t positions = static_cast<size_t>(H) * static_cast<size_t>(W);
    const size_t group_bytes = group_positions * c2;
    for (size_t b = 0; b < n; ++b) {
        const int8_t *batch_src = src + b * c1 * group_bytes;
        int8_t *batch_dst = dst + b * channels * positions;
        for (size_t first = 0; first < channels; first += c2) {
            const size_t in_group = channels - first < c2 ? channels - first : c2;
            const int8_t *group_src = batch_src + (first / c2) * group_bytes;
            int8_t *group_dst = batch_dst + first * positions;
            if (c2 == 16)
                group_c2_16(group_src, positions, in_group, group_dst, positions);
            else
                group_generic(group_src, positions, c2, in_group, group_dst, positions);
        }
    }
}

namespace {

inline uint8_t squash(int8_t q, int32_t zp, float scale) {
    const float d = static_cast<float>(static_cast<int32_t>(q) - zp);
    const float e = expf(-(scale * d));
    const float p = static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
    const float v = p * 255.0f;
    // v lies in 0..255; a NaN scale gives 0 rather than an undefined cast.
    return (v >= 0.0f && v <= 255.0f) ? static_cast<uint8_t>(v) : 0;
}

}  // namespace

void NC1HWC2_int8_to_NCHW_float(const int8_t *src, uint32_t n_elems, int32_t zp, float scale,
                                uint8_t *dst) {
    // A byte has 256 values: for long outputs a table on the stack is cheaper
    // than one expf per element, and gives the very same bytes.
    if (n_elems >= 1024) {
        uint8_t table[256];
        for (int q = -128; q < 128; ++q) table[static_cast<uint8_t>(q)] = squash(static_cast<int8_t>(q), zp, scale);
        for (uint32_t j = 0; j < n_elems; ++j) dst[j] = table[static_cast<uint8_t>(src[j])];
        return;
    }
    for (uint32_t j = 0; j < n_elems; ++j) dst[j] = squash(src[j], zp, scale);
}
