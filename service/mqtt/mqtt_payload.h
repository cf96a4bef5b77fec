// SPDX-License-Identifier: MIT
// The Home Assistant template that reads a result message (the result
// document) for one label.
#pragma once

#include <string>

// For a detector's document: how many detections of class `label_index` it
// holds; for a classifier's: that class's score (0..1).
std::string mqtt_discovery_value_template(int label_index);
