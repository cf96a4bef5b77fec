// SPDX-License-Identifier: MIT
#include "npu_tensors.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {

// Works out the tensor shapes of a simulated model and fills the attribute records that describe
// them. Shapes come from the model's size, class count and group size C2; output_shape gives the
// regular form and written_shape the one a run writes, which differs when the model overrides its
// native format. Buffer checks, reported sizes and the output writer share written_shape, so they
// must keep using it together.
uint32_t output_count(const SimModel &m) { return m.kind == ModelKind::kDetector ? 3 : 1; }

OutputShape output_shape(const SimModel &m, uint32_t index) {
    OutputShape s{};
    s.c2 = m.c2;
    if (m.kind == ModelKind::kClassifier) {
        s.channels = m.classes;
        s.height = s.width = 1;
        s.flat = true;
    } else {
        // An index past 2 takes the last stride, so the table is never read out of bounds.
        uint32_t stride = kDetectorStrides[index < 3 ? index : 2];
        // With 80 classes this is 3 * 85 = 255 channels.
        s.channels = kAnchorsPerOutput * (m.classes + 5);
        s.height = m.height / stride;
        s.width = m.width / stride;
        s.flat = false;
    }
    // Rounds up to whole groups: 255 channels at C2 = 16 make 16 groups, that is 256 slots with
    // one unused. C2 must not be 0.
    s.c1 = (s.channels + s.c2 - 1) / s.c2;
    return s;
}

OutputShape written_shape(const SimModel &m, uint32_t index) {
    OutputShape s = output_shape(m, index);
    if (m.faults.native_fmt >= 0 && m.faults.native_fmt != RKNN_TENSOR_NC1HWC2) {
        // One channel per group makes the grouped layout the same as plain NCHW, so writers need
        // no separate path.
        s.c2 = 1;
        s.c1 = s.channels;
    }
    return s;
}

size_t input_bytes(const SimModel &m) {
    // The cast comes first so that the whole product is computed in size_t.
    return static_cast<size_t>(m.height) * model_width_stride(m) * m.channels;
}

void fill_input_attr(const SimModel &m, uint32_t index, rknn_tensor_attr *a) {
    std::memset(a, 0, sizeof *a);
    a->index = index;
    a->n_dims = 4;
    a->dims[0] = 1;
    a->dims[1] = m.height;
    a->dims[2] = m.width;
    a->dims[3] = m.channels;
    std::snprintf(a->name, sizeof a->name, "input%u", index);
    // Counts visible pixels only; size_with_stride below also counts the padding at the end of
    // each row.
    a->n_elems = m.height * m.width * m.channels;
    a->size = a->n_elems;
    a->fmt = RKNN_TENSOR_NHWC;
    a->type = m.input_uint8 ? RKNN_TENSOR_UINT8 : RKNN_TENSOR_INT8;
    a->qnt_type = RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC;
    // With scale 1, both forms stand for 0..255: as int8, -128 means 0 and 127 means 255.
    a->zp = m.input_uint8 ? 0 : -128;
    a->scale = 1.0f;
    a->w_stride = model_width_stride(m);
    a->size_with_stride = static_cast<uint32_t>(input_bytes(m));
}

static void fill_plain_dims(const OutputShape &s, rknn_tensor_attr *a) {
    a->dims[0] = 1;
    a->dims[1] = s.channels;
    if (s.flat) {
        a->n_dims = 2;
        return;
    }
    a->n_dims = 4;
    a->dims[2] = s.height;
    a->dims[3] = s.width;
}

void fill_output_attr(const SimModel &m, uint32_t index, bool native, rknn_tensor_attr *a) {
    OutputShape s = output_shape(m, index);
    // Clearing the record leaves the dimensions beyond n_dims at 0.
    std::memset(a, 0, sizeof *a);
    a->index = index;
    std::snprintf(a->name, sizeof a->name, "output%u", index);
    a->n_elems = s.channels * s.height * s.width;
    a->size = a->n_elems;
    a->type = RKNN_TENSOR_INT8;
    a->qnt_type = RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC;
    a->zp = m.zp;
    a->scale = m.scale;
    a->w_stride = s.width;
    // The memory an output needs is what run writes, in the native layout.
    a->size_with_stride = native ? static_cast<uint32_t>(native_bytes(written_shape(m, index))) : a->size;
    // The five-dimensional form is reported only for a native query, and only if the model does
    // not override the format with another one.
    bool nc1hwc2 = native && (m.faults.native_fmt < 0 || m.faults.native_fmt == RKNN_TENSOR_NC1HWC2);
    if (!nc1hwc2) {
        fill_plain_dims(s, a);
        a->fmt = native ? static_cast<uint32_t>(m.faults.native_fmt) : static_cast<uint32_t>(RKNN_TENSOR_NCHW);
        return;
    }
    a->n_dims = 5;
    a->dims[0] = 1;
    a->dims[1] = s.c1;
    a->dims[2] = s.height;
    a->dims[3] = s.width;
    a->dims[4] = s.c2;
    a->fmt = RKNN_TENSOR_NC1HWC2;
}

int8_t quantise(float value, int32_t zp, float scale) {
    // Ties go to the even step under the default rounding mode: 0.625 at scale 0.25 is 2.5 steps,
    // rounds to 2, and with zp = -128 gives -126. The limits are applied while q is still a float,
    // because casting an out-of-range float to int8 is undefined.
    float q = std::nearbyint(value / scale) + static_cast<float>(zp);
    if (!(q > -128.0f)) return -128;  // also NaN
    if (q > 127.0f) return 127;
    return static_cast<int8_t>(q);
}

}  // namespace sim
