#include "mqtt_payload.h"

std::string mqtt_result_payload(const std::string &result_text) {
    return "{\"result\":" + (result_text.empty() ? std::string("[]") : result_text) + "}";
}

std::string mqtt_discovery_value_template(int label_index) {
    return "{{ value_json.result | selectattr(1, 'eq', " + std::to_string(label_index) + ") | list | count }}";
}
