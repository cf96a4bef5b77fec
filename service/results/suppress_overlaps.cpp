// SPDX-License-Identifier: MIT
// Per-class non-maximum suppression over the sorted candidate list.
#include <algorithm>

#include "post_process.h"

static constexpr float kOverlapThreshold = 0.45f;

// IoU of two (x, y, w, h) boxes whose extents x .. x+w are inclusive pixels;
// 0 when the union is not positive.
static float box_overlap(const float *a, const float *b) {
    const float ax1 = a[0], ay1 = a[1], ax2 = a[0] + a[2], ay2 = a[1] + a[3];
    const float bx1 = b[0], by1 = b[1], bx2 = b[0] + b[2], by2 = b[1] + b[3];
    const float inter_w = std::max(0.0f, std::min(ax2, bx2) - std::max(ax1, bx1) + 1.0f);
    const float inter_h = std::max(0.0f, std::min(ay2, by2) - std::max(ay1, by1) + 1.0f);
    const float inter = inter_w * inter_h;
    const float uni = (ax2 - ax1 + 1.0f) * (ay2 - ay1 + 1.0f) + (bx2 - bx1 + 1.0f) * (by2 - by1 + 1.0f) - inter;
    if (uni <= 0.0f) return 0.0f;
    return inter / uni;
}

void suppress_overlaps(int count, const std::vector<float> &boxes, const std::vector<int> &classes,
                       std::vector<int> &indices, int keep_limit) {
    count = std::min(count, static_cast<int>(indices.size()));
    int kept = 0;
    for (int p = 0; p < count && kept < keep_limit; ++p) {
        const int n = indices[p];
        if (n == -1) continue;
        ++kept;
        for (int q = p + 1; q < count; ++q) {
            const int m = indices[q];
            if (m == -1 || classes[m] != classes[n]) continue;
            if (box_overlap(&boxes[4 * n], &boxes[4 * m]) > kOverlapThreshold) indices[q] = -1;
        }
    }
}
