// SPDX-License-Identifier: MIT
// Limits password and reset-code guessing, per client address and over the
// whole board. Only a check that was made and failed counts (a wrong
// password or code); a replayed or stale header is no guess.
//
// Per address: after kFreeLoginFailures failed checks in a row, the address
// is locked out for a time that doubles with each further failure
// (kFirstLockoutSeconds up to kMaxLockoutSeconds). While locked, its
// requests are answered 429 at once without a check, so no worker sleeps; a
// success resets it. At most kLoginTableSize addresses are kept: when the
// table is full, the address quiet for longest goes first, one that is not
// locked before one that is, so a guesser that keeps trying keeps its
// lock-out however many other addresses come.
//
// Board-wide: at most kBoardFailureBurst failed checks at once and
// kBoardFailuresPerSecond after that, over all addresses; beyond that every
// check is refused with 429 without being made, except for the addresses
// that logged in successfully before (the owner's), which keep their own
// per-address limit only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kFreeLoginFailures = 8;
constexpr int64_t kFirstLockoutSeconds = 1;
constexpr int64_t kMaxLockoutSeconds = 300;
constexpr size_t kLoginTableSize = 256;
constexpr int kBoardFailureBurst = 20;
constexpr int kBoardFailuresPerSecond = 2;
constexpr size_t kTrustedAddresses = 64;  // addresses remembered for a good login, the least recent forgotten

// Whether `address` may have a credential checked at `now_ms` (monotonic
// milliseconds): 0 when it may, and *token then tells whether the check
// holds one of the board-wide budget (given back on success); else the
// seconds to wait, at least 1. Taking the budget before the check keeps
// checks that run at once within it.
int64_t login_check_begin(const std::string &address, int64_t now_ms, bool *token);

// A failed check from `address` (its token, if any, stays spent); logs the
// lock-out when one begins.
void login_failed(const std::string &address, int64_t now_ms);

// A successful check, or one that could not be made: the token goes back.
// After a success the address starts afresh and is remembered as one that
// logged in.
void login_token_back(bool token, int64_t now_ms);
void login_succeeded(const std::string &address, bool token, int64_t now_ms);
