// SPDX-License-Identifier: MIT
// The MQTT publisher: one thread of its own that owns the broker connection.
// Results reach it through a small bounded queue, so a broker that is down,
// slow or refusing the login never holds up the frame path.
#pragma once

#include <cstdint>
#include <string>

#include "mqtt_settings.h"

// Topics and identity of one board.
struct mqtt_topics_t {
    std::string result;  // <prefix>/<serial>/result
    std::string status;  // <prefix>/<serial>/status, retained, "offline" as the will
    std::string serial;
};
mqtt_topics_t mqtt_topics(const std::string &prefix, const std::string &serial);

// What the publisher has done since it was started, for the settings route.
struct mqtt_link_state_t {
    bool running = false;    // a publisher thread exists
    bool connected = false;  // the broker accepted the connection
    uint64_t published = 0;  // results handed to the connection
    uint64_t dropped = 0;    // results dropped from the full queue
    std::string last_error;  // why the last connection failed or ended, "" if none
};

// Starts the publisher thread with these settings (enabled ones). Call only
// while none runs; the caller serialises start and stop.
void mqtt_publisher_start(const mqtt_settings_t &settings, const std::string &serial);

// Stops it: the status goes to "offline" when connected, the connection is
// closed, and the thread is joined. Returns at once when none runs.
void mqtt_publisher_stop();

mqtt_link_state_t mqtt_publisher_state();

// Offers one frame's result: `key` stands for the result's content (what
// decides "changed", see mqtt_result_key), `payload` is the message. Takes it when the rate allows (every
// change, and an unchanged result once a second, never more than the rate);
// when the queue is full the oldest waiting result is dropped and counted.
// Never blocks on the broker; does nothing when no publisher runs.
void mqtt_publisher_offer(uint64_t key, const std::string &payload);

// True when the rate would take a result with this key now. Lets the caller
// skip building a payload that would not be sent.
bool mqtt_publisher_wants(uint64_t key);
