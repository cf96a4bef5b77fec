// SPDX-License-Identifier: MIT
// The MQTT publisher: one thread of its own that owns the broker connection.
// Results reach it through a small bounded queue, so a broker that is down,
// slow or refusing the login never holds up the frame path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "mqtt_settings.h"
#include "result_document.h"

constexpr const char *kMqttPublishedPath = "/userdata/mqtt-published.json";

// Topics and identity of one board.
struct mqtt_topics_t {
    std::string base;      // <prefix>/<serial>/
    std::string result;    // <prefix>/<serial>/result
    std::string status;    // <prefix>/<serial>/status, retained, "offline" as the will
    std::string snapshot;  // <prefix>/<serial>/snapshot, retained JPEG
    std::string events;    // <prefix>/<serial>/events, new/end messages
    std::string best;      // <prefix>/<serial>/class, retained: a classifier's best class
    std::string serial;
    std::string detected(size_t label) const { return base + "label/" + std::to_string(label) + "/detected"; }
    std::string count(size_t label) const { return base + "label/" + std::to_string(label) + "/count"; }
};
mqtt_topics_t mqtt_topics(const std::string &prefix, const std::string &serial);

// What the publisher has done since it was started, for the settings route.
struct mqtt_link_state_t {
    bool running = false;    // a publisher thread exists
    bool connected = false;  // the broker accepted the connection
    uint64_t published = 0;  // results handed to the connection
    uint64_t dropped = 0;    // results dropped from the full queue
    std::string last_error;  // why the last connection failed or ended, "" if none
    std::string last_topic;  // the topic of the last message handed to the connection
    int64_t last_time_ms = 0;  // its wall-clock time, 0: none yet
    uint64_t snapshots = 0;  // pictures published
    uint64_t events = 0;     // event messages published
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

// One published result for the detected/count states, events and
// snapshots (mqtt_tracker.h): cheap, never waits for the broker, allocates
// only when a label appears or ends. Does nothing when no publisher runs.
void mqtt_publisher_frame(const result_published_t &r);

// Clears every retained message this board remembers publishing (the
// discovery entries and states, with `everything` the status too) through
// the running publisher's connection, waiting up to `timeout` for it to be
// connected and done. True when they were cleared (or there was nothing to
// clear); false when no publisher runs or it could not in time.
bool mqtt_publisher_clear_retained(bool everything, std::chrono::milliseconds timeout);

// True when the rate would take a result with this key now. Lets the caller
// skip building a payload that would not be sent.
bool mqtt_publisher_wants(uint64_t key);
