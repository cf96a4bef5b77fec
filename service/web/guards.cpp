// SPDX-License-Identifier: MIT
#include "guards.h"

#include <strings.h>
#include <time.h>

#include <cctype>
#include <cstring>
#include <string>

#include "board_secret.h"
#include "civetweb.h"
#include "login_limits.h"
#include "nonce_table.h"
#include "password_file.h"
#include "replies.h"
#include "request_body.h"
#include "request_parsers.h"
#include "settings.h"

namespace {

// The largest erase body read; it is held in memory whole.
constexpr long long kMaxResetBodyBytes = 4096;
constexpr size_t kResetCodeBytes = 160;  // longer than any secret (128 bytes)

// Reads the monotonic clock, so setting the wall clock neither expires nonces nor changes a
// lockout. 12 s and 345678901 ns give 12345; the login limits take these milliseconds, the nonce
// table takes them divided by 1000.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The header's uri names exactly this request: its path and query as sent.
bool uri_matches_request(const std::string &uri, const struct mg_request_info *info) {
    // The response hash covers the uri written in the header, not the one requested. Without this
    // comparison, credentials computed for one path would open another. Path "/a" with query "b=1"
    // must read "/a?b=1"; a request without a raw path matches nothing.
    if (!info->local_uri_raw) return false;
    std::string target = info->local_uri_raw;
    if (info->query_string) target += std::string("?") + info->query_string;
    return uri == target;
}

// Equal without an early exit, so the time taken tells nothing of where a
// guess went wrong.
bool same_bytes(const std::string &a, const std::string &b) {
    // The length difference is noted first: the shorter string is padded with zeros below, so "ab"
    // and "ab" plus a NUL would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string &longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Lets a client send its response in upper-case hexadecimal, since mg_md5 writes lower case. The
// cast matters because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Sends a 401 with a newly issued nonce. stale=true tells the client that only the nonce was too
// old, so it can retry with the same password without asking the user.
int challenge(struct mg_connection *conn, bool stale) {
    const std::string nonce = nonce_issue(monotonic_ms() / 1000);
    const std::string header = std::string("WWW-Authenticate: Digest qop=\"auth\", realm=\"") + kPasswordRealm +
                               "\", nonce=\"" + nonce + "\"" + (stale ? ", stale=true" : "") + "\r\n";
    send_reply_head(conn, 401, "text/plain", 0, header.c_str());
    return 401;
}

int too_many(struct mg_connection *conn, int64_t wait_s) {
    const std::string message =
        "Too many failed logins; try again in " + std::to_string(static_cast<long long>(wait_s)) + " s";
    return send_error_reply(conn, 429, message.c_str());
}

// 1 when the response is right for a user of the password file, 0 when it
// is wrong, -1 when the file cannot be read (nothing was checked).
int response_matches(const digest_fields_t &f, const char *method) {
    std::string ha1;
    int found = password_file_ha1(f.username, &ha1);
    if (found < 0) return -1;
    // A user who is not in the file gets the same work as one who is.
    if (found == 0) ha1.assign(32, '0');
    // 32 hexadecimal digits and the closing NUL.
    char ha2[33], expected[33];
    mg_md5(ha2, method, ":", f.uri.c_str(), nullptr);
    // The count goes in as the text the client sent, because the hash covers its leading zeros:
    // "00000001" and "1" give different results.
    mg_md5(expected, ha1.c_str(), ":", f.nonce.c_str(), ":", f.nc_text.c_str(), ":", f.cnonce.c_str(), ":",
           f.qop.c_str(), ":", ha2, nullptr);
    // The comparison stands before the test of found, so it also runs for an unknown user; found
    // == 1 then refuses that user whatever the comparison gave.
    bool ok = same_bytes(lower(f.response), expected) && found == 1;
    std::fill(ha1.begin(), ha1.end(), '\0');
    return ok ? 1 : 0;
}

}  // namespace

// Like the other guards, returns 0 to let the request go on; otherwise a reply has been sent and
// the route must stop. The match is exact, including case and any port, and a missing Host is
// refused.
int guard_host(struct mg_connection *conn) {
    const char *host = mg_get_header(conn, "Host");
    if (host && settings().device_link_address == host) return 0;
    return send_error_reply(conn, 401, "Auth Error");
}

int guard_same_origin(struct mg_connection *conn) {
    const char *site = mg_get_header(conn, "Sec-Fetch-Site");
    const char *origin = mg_get_header(conn, "Origin");
    // "none" is what browsers send when the user opens the address directly; "same-site" is
    // refused along with "cross-site". Both this and the Origin test must pass, so one good header
    // does not excuse the other.
    bool own_site = !site || strcasecmp(site, "same-origin") == 0 || strcasecmp(site, "none") == 0;
    bool own_origin = !origin || ("http://" + settings().device_link_address) == origin;
    if (own_site && own_origin) return 0;
    return send_error_reply(conn, 403, "Cross-site request refused");
}

int guard_digest(struct mg_connection *conn) {
    const struct mg_request_info *info = mg_get_request_info(conn);
    const std::string address = info->remote_addr;
    const char *header = mg_get_header(conn, "Authorization");
    if (!header) return challenge(conn, false);  // the usual first request

    // A header that cannot be for this request is answered with a new
    // challenge and is no guess: nothing of the password was checked.
    digest_fields_t f;
    if (!parse_digest_fields(header, &f) || !uri_matches_request(f.uri, info) || f.realm != kPasswordRealm ||
        strcasecmp(f.qop.c_str(), "auth") != 0 || f.cnonce.empty() || f.response.empty())
        return challenge(conn, false);
    const int64_t lifetime = settings().digest_nonce_lifetime_s;
    int64_t now_ms = monotonic_ms();
    // Checked before an attempt is taken from the login limits, so an expired or reused nonce
    // never counts as a failed login.
    nonce_verdict verdict = nonce_check(f.nonce, f.nc, now_ms / 1000, lifetime);
    if (verdict == nonce_verdict::stale) return challenge(conn, true);
    if (verdict == nonce_verdict::replayed) return challenge(conn, false);

    bool token = false;
    // A nonzero result is the wait in seconds. Past this point each path must settle the attempt:
    // handed back when nothing was checked, otherwise reported as failed or succeeded.
    if (int64_t wait = login_check_begin(address, now_ms, &token)) return too_many(conn, wait);
    int ok = response_matches(f, info->request_method);
    if (ok < 0) {
        login_token_back(token, now_ms);
        return challenge(conn, false);
    }
    if (ok == 0) {
        login_failed(address, now_ms);
        return challenge(conn, false);
    }
    login_succeeded(address, token, now_ms);
    // The count is recorded only after a right response, so a wrong guess cannot use it up.
    // Another request with the same nonce and count may have got here since nonce_check, hence the
    // second verdict.
    verdict = nonce_record(f.nonce, f.nc, now_ms / 1000, lifetime);
    if (verdict != nonce_verdict::fresh) return challenge(conn, verdict == nonce_verdict::stale);
    return 0;
}

// Asks for the board's secret in the form field "code", under the same per-address limits as the
// digest login. A board without a secret passes at once, its body unread.
int guard_reset_code(struct mg_connection *conn) {
    if (!board_has_secret()) return 0;
    const struct mg_request_info *info = mg_get_request_info(conn);
    const std::string address = info->remote_addr;
    constexpr const char *kNeeded = "Reset code needed: code=<the reset code on the board's label>";
    long long length = info->content_length;
    // Also catches a request without a Content-Length, for which CivetWeb reports -1. Both size
    // tests come before login_check_begin, so they have no attempt to hand back.
    if (length <= 0) return send_error_reply(conn, 400, kNeeded);
    if (length > kMaxResetBodyBytes) return send_payload_too_large(conn);
    const int64_t now_ms = monotonic_ms();
    bool token = false;
    if (int64_t wait = login_check_begin(address, now_ms, &token)) return too_many(conn, wait);
    body_buffer_t body;
    if (!read_request_body(conn, length, &body)) {
        login_token_back(token, now_ms);
        return send_bad_request(conn);
    }
    char code[kResetCodeBytes];
    int n = mg_get_var(body.data, body.size, "code", code, sizeof code);
    // The body holds the code in plain text, so it is cleared as soon as the field is copied out,
    // before any of the returns below.
    if (body.size != 0) std::memset(body.data, 0, body.size);
    // mg_get_var gives a negative result for a missing field or one too long for the buffer, and 0
    // for an empty one. None of these counts as a guess, so the attempt is handed back.
    if (n <= 0) {
        std::memset(code, 0, sizeof code);
        login_token_back(token, now_ms);
        return send_error_reply(conn, 400, kNeeded);
    }
    // Built with the decoded length, so a NUL sent as %00 stays part of the comparison instead of
    // cutting the code short.
    bool right = same_bytes(std::string(code, static_cast<size_t>(n)), board_secret());
    std::memset(code, 0, sizeof code);
    if (!right) {
        login_failed(address, now_ms);
        return send_error_reply(conn, 403, "Wrong reset code");
    }
    login_succeeded(address, token, now_ms);
    return 0;
}
