// SPDX-License-Identifier: MIT
#include "mqtt_payload.h"

std::string mqtt_discovery_value_template(int label_index) {
    const std::string i = std::to_string(label_index);
    return "{% if value_json.detections is defined %}"
           "{{ value_json.detections | selectattr('class', 'eq', " + i + ") | list | count }}"
           "{% elif value_json.scores is defined %}"
           "{{ (value_json.scores | selectattr('class', 'eq', " + i + ") | first | default({'score': 0})).score }}"
           "{% else %}0{% endif %}";
}
