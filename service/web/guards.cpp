// SPDX-License-Identifier: MIT
#include "guards.h"

#include <strings.h>
#include <time.h>

#include <cstring>
#include <string>

#include "civetweb.h"
#include "login_limits.h"
#include "nonce_table.h"
#include "password_file.h"
#include "request_parsers.h"
#include "settings.h"

namespace {

// CivetWeb prints the realm into its challenge as given; the extra
// parameters make this a challenge for a fresh nonce after an expired one
// (RFC 7616 "stale"), so clients retry with the same password, unasked.
constexpr const char *kStaleChallengeRealm = "admin\", stale=true, domain=\"/";

int64_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The header's uri names exactly this request: its path, decoded as
// CivetWeb decodes the request line, and its query as sent.
bool uri_matches_request(const std::string &uri, const struct mg_request_info *info) {
    if (!info->local_uri_raw) return false;
    size_t q = uri.find('?');
    std::string path = uri.substr(0, q);
    std::string decoded(path.size() + 1, '\0');
    int n = mg_url_decode(path.c_str(), static_cast<int>(path.size()), &decoded[0], static_cast<int>(decoded.size()), 0);
    if (n < 0 || std::memchr(decoded.data(), '\0', static_cast<size_t>(n)) != nullptr) return false;
    decoded.resize(static_cast<size_t>(n));
    if (decoded != info->local_uri_raw) return false;
    if (q == std::string::npos) return info->query_string == nullptr;
    return info->query_string != nullptr && uri.compare(q + 1, std::string::npos, info->query_string) == 0;
}

bool challenge(struct mg_connection *conn, bool stale) {
    mg_send_digest_access_authentication_request(conn, stale ? kStaleChallengeRealm : kPasswordRealm);
    return false;
}

}  // namespace

bool check_host(struct mg_connection *conn) {
    const char *host = mg_get_header(conn, "Host");
    if (host && settings().device_link_address == host) return true;
    mg_send_http_error(conn, 401, "Auth Error");
    return false;
}

bool check_same_site(struct mg_connection *conn) {
    const char *site = mg_get_header(conn, "Sec-Fetch-Site");
    const char *origin = mg_get_header(conn, "Origin");
    bool cross = (site && strcasecmp(site, "cross-site") == 0) ||
                 (origin && ("http://" + settings().device_link_address) != origin);
    if (!cross) return true;
    mg_send_http_error(conn, 403, "Cross-site request refused");
    return false;
}

bool check_digest(struct mg_connection *conn) {
    const struct mg_request_info *info = mg_get_request_info(conn);
    const std::string address = info->remote_addr;
    const int64_t now = monotonic_seconds();
    if (int64_t wait = login_locked_for(address, now)) {
        mg_send_http_error(conn, 429, "Too many failed logins; try again in %lld s", static_cast<long long>(wait));
        return false;
    }
    const char *header = mg_get_header(conn, "Authorization");
    if (!header) return challenge(conn, false);  // the usual first request

    const int64_t lifetime = settings().digest_nonce_lifetime_s;
    digest_fields_t f;
    bool usable = parse_digest_fields(header, &f) && uri_matches_request(f.uri, info);
    nonce_verdict verdict = usable ? nonce_check(f.nonce, f.nc, now, lifetime) : nonce_verdict::replayed;
    if (verdict == nonce_verdict::stale) return challenge(conn, true);
    // The file is replaced whole on every change, so it is read without a lock.
    int ok = verdict == nonce_verdict::fresh
                 ? mg_check_digest_access_authentication(conn, kPasswordRealm, password_file_path().c_str())
                 : 0;
    if (ok >= 1 && nonce_record(f.nonce, f.nc, now, lifetime)) {
        login_succeeded(address);
        return true;
    }
    if (ok >= 0) login_failed(address, now);
    return challenge(conn, false);
}

bool check_host_and_digest(struct mg_connection *conn) { return check_host(conn) && check_digest(conn); }

bool check_command_guards(struct mg_connection *conn) {
    return check_host(conn) && check_same_site(conn) && check_digest(conn);
}
