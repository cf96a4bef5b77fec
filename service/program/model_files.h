// SPDX-License-Identifier: MIT
// The user's model files (board paths; see board_path()).
#pragma once

constexpr const char *kYolov5ModelPath = "/userdata/model/yolov5.rknn";
constexpr const char *kMobilenetModelPath = "/userdata/model/mobilenet.rknn";
constexpr const char *kLabelsPath = "/userdata/model/labels.txt";
