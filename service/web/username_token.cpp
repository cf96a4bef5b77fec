// SPDX-License-Identifier: MIT
#include "username_token.h"

#include <glib.h>
#include <sodium.h>
#include <time.h>

#include <cstring>
#include <map>
#include <mutex>

#include "login_limits.h"
#include "password_file.h"
#include "sealed_password.h"

namespace {

// Decides whether a WS-Security UsernameToken proves knowledge of the password and reports the
// result as a verdict. The login limiter is asked first; then the sealed password is loaded and a
// digest made with it is compared with the one sent. Only a match goes on to the time window and
// the nonce table, which is shared between calls under its mutex. The verdict then settles the
// budget taken at the start.
constexpr const char *kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr size_t kMaxNonceBytes = 64;

// Nonces seen, with the time each may be forgotten. Guarded by
// token_nonces_mtx; taken briefly, never with another lock.
std::mutex token_nonces_mtx;
std::map<std::string, int64_t> token_nonces;

// Created in the form "YYYY-MM-DDThh:mm:ss[.fff]Z" as seconds, or -1.
int64_t parse_created(const std::string &text) {
    struct tm t = {};
    int consumed = 0;
    // %n stores the number of characters read and is not counted among the 6. For
    // "2024-05-06T07:08:09.250Z" it gives 19, the rest is ".250Z", and skipping the dot and three
    // digits leaves "Z".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &consumed) != 6)
        return -1;
    const char *rest = text.c_str() + consumed;
    if (*rest == '.') rest += 1 + std::strspn(rest + 1, "0123456789");
    if (std::strcmp(rest, "Z") != 0) return -1;
    // struct tm counts years from 1900 and months from 0; timegm reads the fields as UTC.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t));
}

// Records the nonce; false when it was seen within the window or the table
// is full of nonces still inside it.
bool nonce_is_new(const std::string &nonce, int64_t now) {
    std::lock_guard<std::mutex> lock(token_nonces_mtx);
    for (auto it = token_nonces.begin(); it != token_nonces.end();)
        it = it->second <= now ? token_nonces.erase(it) : std::next(it);
    if (token_nonces.count(nonce) || token_nonces.size() >= kTokenNonceTableSize) return false;
    token_nonces[nonce] = now + 2 * kTokenWindowSeconds;
    return true;
}

// Base64 of SHA-1 over the raw nonce bytes, the creation time as sent and the password, in that
// order; explicit sizes keep zero bytes in the nonce.
std::string expected_digest(const std::string &nonce, const std::string &created, const std::string &password) {
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(nonce.data()), static_cast<gssize>(nonce.size()));
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created.data()), static_cast<gssize>(created.size()));
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()), static_cast<gssize>(password.size()));
    guint8 digest[20];
    gsize n = sizeof digest;
    g_checksum_get_digest(sha1, digest, &n);
    g_checksum_free(sha1);
    gchar *b64 = g_base64_encode(digest, n);
    std::string s = b64;
    g_free(b64);
    return s;
}

}  // namespace

token_verdict username_token_check(const token_t &t, const std::string &address, int64_t now) {
    // The limiter gets monotonic time, so setting the wall clock does not shift its lock-outs.
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t mono_ms = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    bool budget = false;
    if (login_check_begin(address, mono_ms, &budget)) return token_verdict::locked;
    std::string password;
    if (!sealed_password_load(&password)) {
        login_token_back(budget, mono_ms);  // no check was made
        return token_verdict::no_sealed_password;
    }
    const int64_t created = parse_created(t.created);
    gsize nonce_len = 0;
    guchar *nonce = t.nonce.empty() || t.nonce.size() > 2 * kMaxNonceBytes ? nullptr
                                                                         : g_base64_decode(t.nonce.c_str(), &nonce_len);
    const std::string nonce_bytes = nonce ? std::string(reinterpret_cast<char *>(nonce), nonce_len) : "";
    g_free(nonce);
    token_verdict v = token_verdict::wrong;
    if (t.password_type == kPasswordDigestType && t.user == kPasswordUser && created >= 0 && !nonce_bytes.empty()) {
        const std::string want = expected_digest(nonce_bytes, t.created, password);
        // sodium_memcmp needs equal lengths, so these are compared first; its time does not depend
        // on where the bytes differ.
        if (want.size() == t.password.size() &&
            sodium_memcmp(want.data(), t.password.data(), want.size()) == 0) {
            // Reached only with a matching digest, so wrong guesses take no place in the nonce
            // table. The time tests come first and || stops there, so an out-of-date token is not
            // recorded either.
            if (created < now - kTokenWindowSeconds || created > now + kTokenWindowSeconds || !nonce_is_new(t.nonce, now))
                v = token_verdict::replayed;
            else
                v = token_verdict::ok;
        }
    }
    // Unlike a plain memset, this wipe is not optimised away.
    sodium_memzero(&password[0], password.size());
    // Only a wrong password is a guess; a replayed token is refused uncounted.
    if (v == token_verdict::ok) login_succeeded(address, budget, mono_ms);
    if (v == token_verdict::replayed) login_token_back(budget, mono_ms);
    if (v == token_verdict::wrong) login_failed(address, mono_ms);
    return v;
}
