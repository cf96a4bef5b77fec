// SPDX-License-Identifier: MIT
// The MQTT output's settings: the record, its JSON forms and the settings
// file /userdata/mqtt.json. Pure functions apart from the file ones.
#pragma once

#include <sys/types.h>

#include <string>

struct mqtt_settings_t {
    bool enabled = false;
    std::string host;
    int port = 1883;
    std::string user;      // "" connects without a login
    std::string password;  // never logged, never answered
    std::string prefix = "visiond";
    bool tls = false;
    std::string ca;        // PEM text of the broker's CA; needed with tls
    double rate = 0;       // at most this many results a second; 0: no limit
    bool discovery = false;  // Home Assistant discovery messages
    std::string discovery_prefix = "homeassistant";  // where Home Assistant looks for them
    bool snapshot = true;          // the preview picture on <prefix>/<serial>/snapshot
    double snapshot_interval = 10; // seconds between pictures of an unchanged scene; 0: on change only
    double clear_delay = 2;        // seconds without a label before it counts as gone
};

// A topic-like setting (prefix, discovery_prefix): "" when it is fine, else
// why not. Topic levels separated by "/", valid UTF-8 without control
// characters (U+0000-U+001F, U+007F-U+009F), no wildcard "+" or "#", no
// leading "$" (the broker's own topics), no leading or trailing "/".
std::string mqtt_topic_setting_problem(const std::string &topic);

// Applies the fields present in a JSON object text to *s; absent fields keep
// their value. False with *error naming the field ("port: ...") when the text
// is no JSON object, a field is unknown or of the wrong type or range, or the
// result is inconsistent (enabled without host, tls without ca); *s is then
// unchanged.
bool mqtt_settings_merge(const std::string &json_text, mqtt_settings_t *s, std::string *error);

// The settings as answered by the route: every field but the password, and
// "password_set" telling whether one is stored.
std::string mqtt_settings_public_json(const mqtt_settings_t &s);

// The settings file's text: every field, the password included.
std::string mqtt_settings_file_json(const mqtt_settings_t &s);

// Reads the settings file (a board path). A missing file gives the defaults
// (off) and true; an unreadable or invalid one false with *error set.
bool mqtt_settings_load(const std::string &path, mqtt_settings_t *s, std::string *error);

// Writes the settings file with the safe writer (safe_file.h; mode 0600, it
// holds the password). A failure leaves the old file as it was; false with
// *error set.
bool mqtt_settings_save(const std::string &path, const mqtt_settings_t &s, std::string *error);

// Replaces a board file of the MQTT output (settings, CA, published topics)
// with the safe writer; false with *error naming the path and the step.
bool mqtt_file_replace(const std::string &path, const std::string &text, mode_t mode, std::string *error);
