// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "board_path.h"
#include "log.h"
#include "device_info.h"
#include "mqtt_publisher.h"
#include "mqtt_settings.h"
#include "result_document.h"

namespace {

std::mutex mqtt_cmd_mtx;       // serialises start-up, configure and remove
mqtt_settings_t mqtt_current;  // the settings in force, guarded by mqtt_cmd_mtx

constexpr auto kClearTimeout = std::chrono::seconds(8);        // Clean, Erase
constexpr auto kSwitchClearTimeout = std::chrono::seconds(5);  // the output off or another broker

bool same_broker(const mqtt_settings_t &a, const mqtt_settings_t &b) {
    return a.host == b.host && a.port == b.port && a.tls == b.tls && a.user == b.user;
}

// Restarts the publisher with `s`; the caller holds mqtt_cmd_mtx. When the
// output goes off or to another broker, what the board left retained on
// this one is cleared first (while it is connected); on the same broker
// the new publisher clears what its settings no longer want.
void apply_locked(const mqtt_settings_t &s) {
    if (mqtt_current.enabled && (!s.enabled || !same_broker(mqtt_current, s)) && mqtt_publisher_state().connected) {
        if (!mqtt_publisher_clear_retained(false, kSwitchClearTimeout))
            LOG("rk_mqtt_configure", "mqtt: the retained messages could not be cleared in time\n");
    }
    mqtt_publisher_stop();
    mqtt_current = s;
    if (!s.enabled) return;
    const std::string serial = rk_info_cpuid();
    LOG("rk_mqtt", "mqtt: publishing to %s:%d%s as %s/%s\n", log_escape(s.host).c_str(), s.port,
        s.tls ? " (TLS)" : "", log_escape(s.prefix).c_str(), log_escape(serial).c_str());
    mqtt_publisher_start(s, serial);
}

}  // namespace

void rk_mqtt_init() {
    std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
    mqtt_settings_t s;
    std::string error;
    if (!mqtt_settings_load(board_path(kMqttSettingsPath), &s, &error)) {
        LOG("rk_mqtt_init", "mqtt: %s: %s; publishing is off\n", kMqttSettingsPath, log_escape(error).c_str());
        return;
    }
    apply_locked(s);
}

std::string rk_mqtt_settings_json() {
    std::string settings;
    {
        std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
        settings = mqtt_settings_public_json(mqtt_current);
    }
    const mqtt_link_state_t st = mqtt_publisher_state();
    nlohmann::json j = nlohmann::json::parse(settings);
    j["state"] = {{"running", st.running},     {"connected", st.connected}, {"published", st.published},
                  {"dropped", st.dropped},     {"last_error", st.last_error}, {"last_topic", st.last_topic},
                  {"last_time_ms", st.last_time_ms}, {"snapshots", st.snapshots}, {"events", st.events}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int rk_mqtt_configure(const std::string &json_text, std::string *error) {
    std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
    mqtt_settings_t next = mqtt_current;
    if (!mqtt_settings_merge(json_text, &next, error)) return kMqttBadSettings;
    if (!mqtt_settings_save(board_path(kMqttSettingsPath), next, error)) {
        LOG("rk_mqtt_configure", "mqtt: %s\n", log_escape(*error).c_str());
        return -1;
    }
    apply_locked(next);
    return 0;
}

int rk_mqtt_remove() {
    std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
    // Only a connected publisher is waited for: a broker that is away now
    // would mostly keep Clean and Erase waiting for nothing.
    if (mqtt_current.enabled && mqtt_publisher_state().connected && !mqtt_publisher_clear_retained(true, kClearTimeout))
        LOG("rk_mqtt_remove", "mqtt: the broker was not reached: its retained messages stay\n");
    mqtt_publisher_stop();
    mqtt_current = mqtt_settings_t{};
    int result = 0;
    for (const char *path : {kMqttSettingsPath, kMqttCaPath, kMqttPublishedPath}) {
        if (unlink(board_path(path).c_str()) != 0 && errno != ENOENT) result = -1;
    }
    return result;
}

void mqtt_result_listener(const result_published_t &result, void *) {
    mqtt_publisher_frame(result);
    if (!mqtt_publisher_wants(result.key)) return;
    mqtt_publisher_offer(result.key, result.document());
}
