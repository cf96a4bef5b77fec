// SPDX-License-Identifier: MIT
// The MQTT settings (the body of POST /system/mqtt and the settings file)
// from any bytes: no crash, and what is accepted keeps the rules: ranges,
// hosts of plain name characters, topic settings without control
// characters, wildcards or a leading "$", and a file form that reads back
// as the same settings.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mqtt_settings.h"

namespace {

bool same(const mqtt_settings_t &a, const mqtt_settings_t &b) {
    return a.enabled == b.enabled && a.host == b.host && a.port == b.port && a.user == b.user &&
           a.password == b.password && a.prefix == b.prefix && a.tls == b.tls && a.ca == b.ca && a.rate == b.rate &&
           a.discovery == b.discovery && a.discovery_prefix == b.discovery_prefix && a.snapshot == b.snapshot &&
           a.snapshot_interval == b.snapshot_interval && a.clear_delay == b.clear_delay;
}

void check_topic(const std::string &t) {
    if (!mqtt_topic_setting_problem(t).empty()) std::abort();
    if (t.empty() || t[0] == '$' || t.find_first_of("+#") != std::string::npos) std::abort();
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) std::abort();
    for (size_t i = 0; i + 1 < t.size(); ++i)  // C1 controls as UTF-8
        if (static_cast<unsigned char>(t[i]) == 0xc2 && static_cast<unsigned char>(t[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(t[i + 1]) >= 0x80)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    mqtt_settings_t s;
    std::string error;
    const mqtt_settings_t before = s;
    if (!mqtt_settings_merge(text, &s, &error)) {
        if (error.empty() || !same(s, before)) std::abort();  // refused: a reason, nothing changed
        return 0;
    }
    if (s.port < 1 || s.port > 65535) std::abort();
    if (!(s.rate >= 0 && s.rate <= 1000) || !(s.clear_delay >= 1 && s.clear_delay <= 3600)) std::abort();
    if (!(s.snapshot_interval >= 0 && s.snapshot_interval <= 86400)) std::abort();
    if (s.enabled && s.host.empty()) std::abort();
    if (s.tls && s.ca.empty()) std::abort();
    for (char c : s.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) std::abort();
    check_topic(s.prefix);
    check_topic(s.discovery_prefix);
    // The file form reads back as the same settings.
    mqtt_settings_t again;
    if (!mqtt_settings_merge(mqtt_settings_file_json(s), &again, &error) || !same(again, s)) std::abort();
    // The public form never carries the password.
    if (!s.password.empty() && mqtt_settings_public_json(s).find("\"password\"") != std::string::npos) std::abort();
    return 0;
}
