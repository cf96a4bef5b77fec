// SPDX-License-Identifier: MIT
// WS-Security UsernameToken (PasswordDigest) logins for the ONVIF services,
// checked against the sealed password: the digest is
// Base64(SHA-1(nonce + Created + password)). Replay is refused: Created must
// lie within kTokenWindowSeconds of the board's clock, and a nonce seen
// within the window is refused again. Failures count in the web's
// per-address login limits.
#pragma once

#include <cstdint>
#include <string>

constexpr int64_t kTokenWindowSeconds = 300;
constexpr size_t kTokenNonceTableSize = 1024;

enum class token_verdict { ok, no_sealed_password, wrong, replayed, locked };

struct token_t {
    std::string user, password, password_type, nonce, created;
};

// `now` is the wall clock in seconds (Created is wall-clock time).
token_verdict username_token_check(const token_t &t, const std::string &address, int64_t now);
