// SPDX-License-Identifier: MIT
// The MQTT settings route: GET answers the settings (never the password),
// POST with a JSON body sets them and restarts the publisher.
#include <cstring>
#include <string>
#include <vector>

#include "civetweb.h"
#include "mqtt.h"
#include "replies.h"
#include "request_body.h"
#include "web_routes.h"

namespace {

// The largest settings body accepted: the CA's PEM text and the rest.
constexpr long long kMaxSettingsBodyBytes = 65536;

int send_json_reply(struct mg_connection *conn, const std::string &text) {
    return send_whole_reply(conn, "application/json", text.data(), text.size());
}

int set_settings(struct mg_connection *conn) {
    long long length = mg_get_request_info(conn)->content_length;
    if (length < 0) return send_error_reply(conn, 400, "body: a JSON object with a Content-Length is needed");
    if (length > kMaxSettingsBodyBytes) return send_payload_too_large(conn);
    body_buffer_t body;
    if (!read_request_body(conn, length, &body)) return send_bad_request(conn);
    std::string text(body.data, body.size);
    // The body may hold the broker password: no copy of it outlives the call.
    if (body.size > 0) std::memset(body.data, 0, body.size);
    std::string error;
    int result = rk_mqtt_configure(text, &error);
    if (!text.empty()) std::memset(&text[0], 0, text.size());
    if (result == kMqttBadSettings) return send_error_reply(conn, 400, error.c_str());
    return send_number_reply(conn, result);
}

}  // namespace

int handle_system_mqtt(struct mg_connection *conn, void *) {
    const char *method = mg_get_request_info(conn)->request_method;
    if (std::strcmp(method, "POST") == 0) return set_settings(conn);
    if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) return send_json_reply(conn, rk_mqtt_settings_json());
    return send_error_reply(conn, 405, "GET or POST");
}
