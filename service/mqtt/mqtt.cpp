// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <unistd.h>

#include <cerrno>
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

// Restarts the publisher with `s`; the caller holds mqtt_cmd_mtx.
void apply_locked(const mqtt_settings_t &s) {
    mqtt_publisher_stop();
    mqtt_current = s;
    if (!s.enabled) return;
    const std::string serial = rk_info_cpuid();
    LOG("rk_mqtt", "mqtt: publishing to %s:%d%s as %s/%s\n", s.host.c_str(), s.port, s.tls ? " (TLS)" : "",
        s.prefix.c_str(), serial.c_str());
    mqtt_publisher_start(s, serial);
}

}  // namespace

void rk_mqtt_init() {
    std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
    result_document_set_listener(mqtt_result_offer);
    mqtt_settings_t s;
    std::string error;
    if (!mqtt_settings_load(board_path(kMqttSettingsPath), &s, &error)) {
        LOG("rk_mqtt_init", "mqtt: %s: %s; publishing is off\n", kMqttSettingsPath, error.c_str());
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
                  {"dropped", st.dropped},     {"last_error", st.last_error}};
    return j.dump();
}

int rk_mqtt_configure(const std::string &json_text, std::string *error) {
    std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
    mqtt_settings_t next = mqtt_current;
    if (!mqtt_settings_merge(json_text, &next, error)) return kMqttBadSettings;
    if (!mqtt_settings_save(board_path(kMqttSettingsPath), next, error)) {
        LOG("rk_mqtt_configure", "mqtt: %s\n", error->c_str());
        return -1;
    }
    apply_locked(next);
    return 0;
}

int rk_mqtt_remove() {
    std::lock_guard<std::mutex> lock(mqtt_cmd_mtx);
    mqtt_publisher_stop();
    mqtt_current = mqtt_settings_t{};
    int result = 0;
    for (const char *path : {kMqttSettingsPath, kMqttCaPath}) {
        if (unlink(board_path(path).c_str()) != 0 && errno != ENOENT) result = -1;
    }
    return result;
}

void mqtt_result_offer(uint64_t key) {
    if (!mqtt_publisher_wants(key)) return;
    mqtt_publisher_offer(key, result_document_json());
}
