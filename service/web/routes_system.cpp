// SPDX-License-Identifier: MIT
// The system routes: upgrade, reboot, clean, erase, password change. Their
// guards run in the dispatcher (see the route table).
#include <cstring>
#include <mutex>

#include "civetweb.h"
#include "discovery.h"
#include "maintenance.h"
#include "password_file.h"
#include "replies.h"
#include "request_body.h"
#include "request_parsers.h"
#include "sealed_password.h"
#include "web_routes.h"

namespace {

// The largest password-change body accepted; it is held in memory whole.
constexpr long long kMaxPasswordBodyBytes = 4096;

// Serialises erases: two at once would race in recreating the folders.
std::mutex erase_cmd_mtx;

}  // namespace

int handle_system_upgrade(struct mg_connection *conn, void *) {
    return send_number_reply(conn, rk_upgrade_start());
}

int handle_system_reboot(struct mg_connection *conn, void *) {
    discovery_bye();
    return send_number_reply(conn, rk_system_reboot());
}

int handle_system_clean(struct mg_connection *conn, void *) {
    return send_number_reply(conn, rk_userdata_clean());
}

// Needs no password: this is how a user who lost it gets back in. On a board
// with a secret the dispatcher has checked the reset code first. The
// password file is replaced with the default line (the board's secret, or
// the seed's setting) whatever the erase gave; a failed replacement makes
// the reply -1.
int handle_system_erase(struct mg_connection *conn, void *) {
    int result;
    {
        std::lock_guard<std::mutex> lock(erase_cmd_mtx);
        result = rk_userdata_erase();
        if (!password_file_set_default()) result |= -1;
        if (!sealed_password_set_default()) result |= -1;
    }
    return send_number_reply(conn, result);
}

// A missing, empty or over-long password, or one holding a NUL byte, is
// refused rather than cut short or taken as removing the user; the file then
// stays as it was.
int handle_system_chpasswd(struct mg_connection *conn, void *) {
    long long length = mg_get_request_info(conn)->content_length;
    if (length < 0) return send_bad_request(conn);
    if (length > kMaxPasswordBodyBytes) return send_payload_too_large(conn);
    body_buffer_t body;
    if (!read_request_body(conn, length, &body)) return send_bad_request(conn);

    char password[kPasswordBytes];
    bool usable = parse_password_body(body.data, body.size, password);
    if (body.size != 0) std::memset(body.data, 0, body.size);
    if (!usable) return send_bad_request(conn);
    bool ok = password_file_set(password);
    if (ok) sealed_password_store(password);  // for UsernameToken logins; a failure is logged
    std::memset(password, 0, sizeof password);
    return send_text_reply(conn, ok ? "0" : "-1");
}
