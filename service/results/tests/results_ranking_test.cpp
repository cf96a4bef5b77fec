// SPDX-License-Identifier: MIT
// Sorting candidates by probability (the fixed quick sort, whose order of
// equal probabilities matters) and per-class suppression of overlaps.
#include <gtest/gtest.h>

#include "post_process.h"

namespace {

struct SortCase {
    const char *name;
    std::vector<float> probs;
    std::vector<int> order;  // candidate indices after the sort
};

const SortCase kSortCases[] = {
    {"0.5 0.7 0.5 0.9", {0.5f, 0.7f, 0.5f, 0.9f}, {3, 1, 2, 0}},
    {"0.3 0.8 0.8 0.3 0.5", {0.3f, 0.8f, 0.8f, 0.3f, 0.5f}, {2, 1, 4, 3, 0}},
    {"three equal", {0.6f, 0.6f, 0.6f}, {0, 1, 2}},
    {"one", {0.4f}, {0}},
    {"ascending", {0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, {4, 3, 2, 1, 0}},
};

TEST(SortByScore, OrdersAsTheFixedQuickSort) {
    for (const SortCase &c : kSortCases) {
        SCOPED_TRACE(c.name);
        std::vector<float> probs = c.probs;
        std::vector<int> indices;
        for (size_t i = 0; i < probs.size(); ++i) indices.push_back(static_cast<int>(i));
        sort_by_score(probs, 0, static_cast<int>(probs.size()) - 1, indices);
        EXPECT_EQ(indices, c.order);
        for (size_t i = 0; i < probs.size(); ++i) EXPECT_EQ(probs[i], c.probs[indices[i]]) << i;
    }
}

// A long run of equal probabilities with a few others: the result matches a
// plain recursive transcription of the same quick sort.
void reference_sort(std::vector<float> &s, int left, int right, std::vector<int> &ix) {
    if (left >= right) return;
    float key = s[left];
    int key_index = ix[left], low = left, high = right;
    while (low < high) {
        while (low < high && s[high] <= key) --high;
        s[low] = s[high], ix[low] = ix[high];
        while (low < high && s[low] >= key) ++low;
        s[high] = s[low], ix[high] = ix[low];
    }
    s[low] = key, ix[low] = key_index;
    reference_sort(s, left, low - 1, ix);
    reference_sort(s, low + 1, right, ix);
}

TEST(SortByScore, MatchesTheRecursiveFormOnManyTies) {
    std::vector<float> probs;
    for (int i = 0; i < 600; ++i) probs.push_back(i % 97 == 0 ? 0.3f + 0.001f * (i % 7) : (i % 3 == 0 ? 0.5f : 0.7f));
    std::vector<float> a = probs, b = probs;
    std::vector<int> ia, ib;
    for (int i = 0; i < 600; ++i) ia.push_back(i), ib.push_back(i);
    sort_by_score(a, 0, 599, ia);
    reference_sort(b, 0, 599, ib);
    EXPECT_EQ(ia, ib);
}

struct Box {
    float x, y, w, h;
    int cls;
};

struct SuppressCase {
    const char *name;
    std::vector<Box> boxes;  // already in sorted order
    std::vector<int> kept;   // index list afterwards
};

const SuppressCase kSuppressCases[] = {
    {"IoU 2091/3111 suppresses", {{100, 100, 50, 50, 0}, {110, 100, 50, 50, 0}}, {0, -1}},
    {"IoU 1071/4131 keeps both", {{100, 100, 50, 50, 0}, {130, 100, 50, 50, 0}}, {0, 1}},
    // 29 x 10 pixels each, 18 columns shared: 180 / 400 = 0.45 exactly
    {"IoU exactly 0.45 keeps both", {{0, 0, 28, 9, 0}, {11, 0, 28, 9, 0}}, {0, 1}},
    {"different classes never suppress", {{100, 100, 50, 50, 0}, {100, 100, 50, 50, 1}}, {0, 1}},
    // the first ends at x 150, the second starts there: one shared column
    {"touching boxes share a column", {{100, 100, 50, 50, 0}, {150, 100, 50, 50, 0}}, {0, 1}},
    {"a touching one-pixel box is half covered", {{149, 0, 1, 0, 0}, {150, 0, 0, 0, 0}}, {0, -1}},
    // the third overlaps the first by 1581/3621 (kept) and the suppressed
    // second by 2091/3111
    {"a suppressed box suppresses nothing",
     {{100, 100, 50, 50, 0}, {110, 100, 50, 50, 0}, {120, 100, 50, 50, 0}},
     {0, -1, 2}},
    {"a box with no positive union is kept", {{10, 10, -5, -5, 0}, {10, 10, -5, -5, 0}}, {0, 1}},
};

TEST(SuppressOverlaps, MarksLaterSameClassOverlaps) {
    for (const SuppressCase &c : kSuppressCases) {
        SCOPED_TRACE(c.name);
        std::vector<float> boxes;
        std::vector<int> classes, indices;
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            const Box &b = c.boxes[i];
            boxes.insert(boxes.end(), {b.x, b.y, b.w, b.h});
            classes.push_back(b.cls);
            indices.push_back(static_cast<int>(i));
        }
        suppress_overlaps(static_cast<int>(indices.size()), boxes, classes, indices);
        EXPECT_EQ(indices, c.kept);
    }
}

// The index list need not be the identity: suppression follows the sorted
// positions and looks boxes up by candidate index.
TEST(SuppressOverlaps, FollowsTheSortedPositions) {
    const std::vector<float> boxes = {110, 100, 50, 50, 100, 100, 50, 50};
    const std::vector<int> classes = {0, 0};
    std::vector<int> indices = {1, 0};
    suppress_overlaps(2, boxes, classes, indices);
    EXPECT_EQ(indices, (std::vector<int>{1, -1}));
}

// With a keep limit the walk stops after that many kept entries: the kept
// entries are those of the full walk, and entries after the last one may be
// left unmarked. Boxes 5 pixels apart: box 0 suppresses boxes 1 to 3, box 4
// (IoU 0.44 with box 0) is kept and suppresses box 5.
TEST(SuppressOverlaps, KeepLimitStopsAfterTheLastKept) {
    std::vector<float> boxes;
    std::vector<int> classes, indices;
    for (int i = 0; i < 6; ++i) {
        boxes.insert(boxes.end(), {static_cast<float>(100 + 5 * i), 100, 50, 50});
        classes.push_back(0);
        indices.push_back(i);
    }
    std::vector<int> full = indices, one = indices, two = indices;
    suppress_overlaps(6, boxes, classes, full);
    suppress_overlaps(6, boxes, classes, one, 1);
    suppress_overlaps(6, boxes, classes, two, 2);
    EXPECT_EQ(full, (std::vector<int>{0, -1, -1, -1, 4, -1}));
    EXPECT_EQ(one, (std::vector<int>{0, -1, -1, -1, 4, 5}));
    EXPECT_EQ(two, full);
}

}  // namespace
