// SPDX-License-Identifier: MIT
// Quick sort of the candidate probabilities, highest first, carrying the
// candidate indices along. The partitioning is fixed: it decides the order of
// equal probabilities, which the output relies on.
#include <algorithm>

#include "post_process.h"

// One partition step around scores[left]; returns the pivot's final place.
static int partition_by_score(float *scores, int *indices, int left, int right) {
    const float key = scores[left];
    const int key_index = indices[left];
    int low = left;
    int high = right;
    while (low < high) {
        while (low < high && scores[high] <= key) --high;
        scores[low] = scores[high];
        indices[low] = indices[high];
        while (low < high && scores[low] >= key) ++low;
        scores[high] = scores[low];
        indices[high] = indices[low];
    }
    scores[low] = key;
    indices[low] = key_index;
    return low;
}

// A range of equal scores is left exactly as it is by the partitioning (the
// pivot stays first, every move is a self-move), so it can be skipped; this
// keeps a frame full of equal probabilities linear instead of quadratic.
static bool all_equal(const float *scores, int left, int right) {
    for (int i = left + 1; i <= right; ++i)
        if (scores[i] != scores[left]) return false;
    return true;
}

// The two sides of a partition are disjoint, so sorting them in either order
// gives the same result; recursing into the smaller one and looping on the
// larger keeps the stack depth logarithmic even for sorted or equal input.
static void sort_range(float *scores, int *indices, int left, int right) {
    while (left < right && !all_equal(scores, left, right)) {
        const int mid = partition_by_score(scores, indices, left, right);
        if (mid - left < right - mid) {
            sort_range(scores, indices, left, mid - 1);
            left = mid + 1;
        } else {
            sort_range(scores, indices, mid + 1, right);
            right = mid - 1;
        }
    }
}

void sort_by_score(std::vector<float> &scores, int left, int right, std::vector<int> &indices) {
    const int last = static_cast<int>(std::min(scores.size(), indices.size())) - 1;
    left = std::max(left, 0);
    right = std::min(right, last);
    sort_range(scores.data(), indices.data(), left, right);
}
