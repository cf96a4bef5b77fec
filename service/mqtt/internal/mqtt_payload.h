// SPDX-License-Identifier: MIT
// Home Assistant discovery entries of one board: pure functions of the
// settings, the topics, the model kind and the label list.
#pragma once

#include <string>
#include <vector>

#include "mqtt_publisher.h"

struct mqtt_device_t {
    std::string serial;
    std::string version;            // the firmware's, "n1.1.3"
    std::string configuration_url;  // the admin page, "" when unknown
};

struct mqtt_entry_t {
    std::string topic, payload;
};

// The retained discovery entries (topic <discovery_prefix>/<component>/
// visiond_<serial>/<object>/config, payload the entity's JSON config):
// an image entity for the snapshot (when snapshots are on); per label of a
// detector (kind 1) a binary_sensor "<label> detected" and a count sensor;
// for a classifier (kind 2) a best-class and a best-score sensor. Every one
// carries the device, availability on the status topic and a unique_id.
std::vector<mqtt_entry_t> mqtt_discovery_entries(const std::string &discovery_prefix, const mqtt_topics_t &topics,
                                                 const mqtt_device_t &device, int kind,
                                                 const std::vector<std::string> &labels, bool snapshot);

// The retained state topics a run of this kind publishes.
std::vector<std::string> mqtt_state_topics(const mqtt_topics_t &topics, int kind, size_t labels, bool snapshot);

// A classifier's best class as its state message: {"label","class","score"}.
std::string mqtt_best_class_json(const std::string &label, int cls, int raw_score);
