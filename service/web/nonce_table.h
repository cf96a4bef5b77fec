// SPDX-License-Identifier: MIT
// Replay checks of Digest credentials (RFC 7616): each nonce count is
// accepted at most once per nonce, and a nonce in use for longer than the
// nonce lifetime is stale. CivetWeb checks the response hash; this table
// remembers what it accepted. Bounded: at most kNonceTableSize nonces, the
// one first seen longest ago is forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kNonceTableSize = 1024;
// Counts seen per nonce: the highest and the 64 below it. A browser's
// parallel requests may arrive a little out of order; a count further below
// the highest is refused as a replay.
constexpr uint32_t kNonceCountWindow = 64;

enum class nonce_verdict { fresh, replayed, stale };

// Whether (nonce, nc) may still be accepted, at `now` (seconds of a
// monotonic clock), with nonces living `max_age_s` seconds from first use.
nonce_verdict nonce_check(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s);

// Records (nonce, nc) after CivetWeb accepted the credentials. False when
// another request recorded the same count in the meantime (a replay race).
bool nonce_record(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s);
