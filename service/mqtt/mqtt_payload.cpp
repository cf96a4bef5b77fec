// SPDX-License-Identifier: MIT
#include "mqtt_payload.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// As the result document shows it: without trailing blanks and line ends.
std::string display_label(std::string label) {
    // When the label is only blanks, `find_last_not_of` gives npos and everything is erased;
    // otherwise "cat\r\n" gives end 2 and the cut starts at 3. An empty result becomes "class", so
    // an entity name never starts with nothing.
    const size_t end = label.find_last_not_of("\r\n \t");
    label.erase(end == std::string::npos ? 0 : end + 1);
    return label.empty() ? std::string("class") : label;
}

// Every entity carries this same block, and Home Assistant groups entities by the shared
// identifier into one device.
json device_of(const mqtt_device_t &d) {
    json j = {{"identifiers", {"visiond_" + d.serial}},
              {"name", "visiond " + d.serial},
              {"manufacturer", "Brenvoli"},
              {"model", "smart camera module"},
              {"sw_version", d.version},
              {"serial_number", d.serial}};
    if (!d.configuration_url.empty()) j["configuration_url"] = d.configuration_url;
    return j;
}

// Label files may hold bytes that are not UTF-8. With the replace handler these become U+FFFD,
// where the default handler would throw out of `dump`.
std::string dumped(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::vector<mqtt_entry_t> mqtt_discovery_entries(const std::string &discovery_prefix, const mqtt_topics_t &topics,
                                                 const mqtt_device_t &device, int kind,
                                                 const std::vector<std::string> &labels, bool snapshot) {
    const std::string node = "visiond_" + device.serial;
    const json dev = device_of(device);
    // No payloads are given here, so Home Assistant's defaults, "online" and "offline", are what
    // the status topic has to carry.
    const json availability = json::array({{{"topic", topics.status}}});
    const json origin = {{"name", "visiond"}, {"sw_version", device.version}};
    // The object name goes into both the topic and the unique_id, so it must differ between
    // entities and stay stable: a changed one shows up as a new entity. Serial "ab12" with object
    // "label_0" gives the unique_id "visiond_ab12_label_0".
    auto entity = [&](const char *component, const std::string &object, json config) {
        config["unique_id"] = node + "_" + object;
        config["availability"] = availability;
        config["device"] = dev;
        config["origin"] = origin;
        return mqtt_entry_t{discovery_prefix + "/" + component + "/" + node + "/" + object + "/config", dumped(config)};
    };
    std::vector<mqtt_entry_t> out;
    if (snapshot) {
        // Home Assistant's image entity: "a simplified version of the camera
        // platform that only accepts images", the raw JPEG bytes of each
        // message on image_topic; a still picture now and then, no stream.
        out.push_back(entity("image", "snapshot",
                             {{"name", "Snapshot"}, {"image_topic", topics.snapshot}, {"content_type", "image/jpeg"}}));
    }
    // Any other kind, such as 0 before the first result, adds nothing beyond the snapshot entity.
    if (kind == 1) {
        for (size_t i = 0; i < labels.size(); ++i) {
            const std::string label = display_label(labels[i]);
            // Built from the index, not the text, so two labels with the same name still get
            // separate entities.
            const std::string object = "label_" + std::to_string(i);
            out.push_back(entity("binary_sensor", object + "_detected",
                                 {{"name", label + " detected"},
                                  {"state_topic", topics.detected(i)},
                                  {"payload_on", "ON"},
                                  {"payload_off", "OFF"}}));
            // The count keeps the unique_id of the earlier count sensor.
            out.push_back(entity("sensor", object,
                                 {{"name", label + " count"},
                                  {"state_topic", topics.count(i)},
                                  {"state_class", "measurement"}}));
        }
    } else if (kind == 2) {
        // Both classifier sensors read the one message from `mqtt_best_class_json`, so class and
        // score change together; its keys must match these templates.
        out.push_back(entity("sensor", "best_class",
                             {{"name", "Best class"},
                              {"state_topic", topics.best},
                              {"value_template", "{{ value_json.label }}"},
                              {"json_attributes_topic", topics.best}}));
        out.push_back(entity("sensor", "best_score",
                             {{"name", "Best score"},
                              {"state_topic", topics.best},
                              {"value_template", "{{ value_json.score }}"},
                              {"state_class", "measurement"}}));
    }
    return out;
}

// Conditions and indices must stay in step with `mqtt_discovery_entries`. A detector with 2 labels
// and snapshots gives 1 + 2 * 2 = 5 topics.
std::vector<std::string> mqtt_state_topics(const mqtt_topics_t &topics, int kind, size_t labels, bool snapshot) {
    std::vector<std::string> out;
    if (snapshot) out.push_back(topics.snapshot);
    if (kind == 1) {
        for (size_t i = 0; i < labels; ++i) {
            out.push_back(topics.detected(i));
            out.push_back(topics.count(i));
        }
    } else if (kind == 2) {
        out.push_back(topics.best);
    }
    return out;
}

// Scales a raw score of 0..255 to 0..1 with two decimals: 200 / 255 is 0.784, sent as 0.78. The
// label is not trimmed here.
std::string mqtt_best_class_json(const std::string &label, int cls, int raw_score) {
    return dumped({{"label", label}, {"class", cls}, {"score", std::round(raw_score / 255.0 * 100.0) / 100.0}});
}
