// SPDX-License-Identifier: MIT
// The MQTT output: results and the board's state published to a broker,
// off until configured in /userdata/mqtt.json. Start-up, the settings route
// and the maintenance operations call these; the result stages offer each
// frame's result. Configuration calls run one at a time (mqtt_cmd_mtx), and
// hold it while they stop the publisher thread or wait for a clearing; mqtt_cmd_mtx may be taken
// while holding erase_cmd_mtx (erase), and is taken before the
// publisher's queue lock, never the other way round.
#pragma once

#include <cstdint>
#include <string>

struct result_published_t;  // result_document.h

constexpr const char *kMqttSettingsPath = "/userdata/mqtt.json";
constexpr const char *kMqttCaPath = "/userdata/mqtt-ca.pem";

// At start-up: reads the settings file and starts publishing when it is
// enabled. An invalid file is logged and leaves the output off.
void rk_mqtt_init();

// The settings as JSON without the password ("password_set" instead), with
// the publisher's state under "state".
std::string rk_mqtt_settings_json();

constexpr int kMqttBadSettings = -2;

// Applies a JSON object of settings (absent fields keep their value), stores
// them and restarts the publisher with them: 0. kMqttBadSettings with *error
// naming the field when they are refused (nothing changes); -1 with *error
// when the file could not be written (the old settings stay in force).
int rk_mqtt_configure(const std::string &json_text, std::string *error);

// Clears the retained messages the board published (discovery entries,
// states, snapshot, status) when the publisher is connected (waiting up to
// 8 s for the broker to acknowledge it; a broker that is away keeps them),
// then stops publishing and removes the settings, CA and published-topics
// files: 0, or -1 when a file could not be removed. The output is off
// afterwards. Clean and Erase call it before the rest goes.
int rk_mqtt_remove();

// The result document's listener, added in main(): takes each published
// result for the detected/count states, events and snapshots, and offers
// the result document to the result topic when the rate takes it now.
// Cheap when the output is off or the rate skips the result; never waits
// for the broker.
void mqtt_result_listener(const result_published_t &result, void *context);
