// The result message and the Home Assistant template that reads it.
#pragma once

#include <string>

// The message published for one frame's result text (the /api/json document).
std::string mqtt_result_payload(const std::string &result_text);

// The Home Assistant value template that gives, from a result message, how
// many detections of label `label_index` it holds.
std::string mqtt_discovery_value_template(int label_index);
