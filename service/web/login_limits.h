// SPDX-License-Identifier: MIT
// Limits password guessing per client address: after kFreeLoginFailures
// failed logins in a row, the address is locked out for a time that doubles
// with each further failure (kFirstLockoutSeconds up to kMaxLockoutSeconds).
// While locked, its requests are answered at once without a check, so no
// worker sleeps; other addresses are not affected; a success resets it.
// Bounded: at most kLoginTableSize addresses, the least recently failed
// one forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kFreeLoginFailures = 8;
constexpr int64_t kFirstLockoutSeconds = 1;
constexpr int64_t kMaxLockoutSeconds = 300;
constexpr size_t kLoginTableSize = 256;

// Seconds until `address` may try again at `now` (monotonic seconds), 0
// when it may try now.
int64_t login_locked_for(const std::string &address, int64_t now);

// A failed login from `address`; logs the lock-out when one begins.
void login_failed(const std::string &address, int64_t now);

// A successful login: the address starts afresh.
void login_succeeded(const std::string &address);
