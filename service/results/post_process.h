// SPDX-License-Identifier: MIT
// The YOLOv5 output decoder: three quantised int8 output tensors in, at most
// eight detections out, highest score first.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "detect_result.h"
#include "rknn_api.h"

// Decodes the three outputs (strides 8, 16, 32) of a model whose input is
// width x height pixels, with num_labels classes and the anchors of
// yolo_anchors. Buffer k holds channel-major int8 values: 3 anchor blocks of
// (C + 5) planes of (width/s) x (height/s) cells. The records' zp and scale
// dequantise them. A record's n_elems (the tensor's element count, N x C x
// H x W) is taken as the number of values in its buffer: the frame loop's
// conversion writes exactly that many, into a buffer at least that large.
//
// Returns an empty list, without reading any buffer, when attrs does not
// hold exactly 3 records, a buffer pointer is missing or null, num_labels is
// below 1, the size is not positive, or a record's n_elems is smaller than
// the 3 x (C + 5) x cells values the decoder would read.
std::vector<__detect_result_t> post_process(const std::vector<int8_t *> &outputs, int width, int height,
                                            const std::vector<rknn_tensor_attr> &attrs);

// Quick sort of scores[left..right], highest first; every move is applied to
// indices at the same positions. Equal scores end in the order this
// particular partitioning leaves them (not a stable sort).
void sort_by_score(std::vector<float> &scores, int left, int right, std::vector<int> &indices);

// Per-class suppression over the sorted index list: a later box of the same
// class whose overlap (IoU, inclusive pixel extents) with a kept box exceeds
// 0.45 gets index -1. boxes holds x, y, w, h per candidate.
// Whether an entry is suppressed depends only on the entries kept before it,
// so a caller that uses only the first keep_limit kept entries may stop the
// walk there: the entries up to the last kept one are final, later ones are
// left unmarked. That bounds the work by keep_limit x count.
void suppress_overlaps(int count, const std::vector<float> &boxes, const std::vector<int> &classes,
                       std::vector<int> &indices, int keep_limit = INT_MAX);
