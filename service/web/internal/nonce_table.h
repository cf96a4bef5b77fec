// SPDX-License-Identifier: MIT
// Digest nonces (RFC 7616) of our own, and their replay checks.
//
// A nonce is issued by the board only: decimal digits that carry its issue
// time (seconds of the monotonic clock), a serial number and a MAC of both
// under a key made at start, so the board knows each nonce's age without
// keeping it, and a nonce it did not issue (forged, or from before a
// restart) is refused. A nonce lives kNonceLifetime seconds from its issue,
// however often it is used.
//
// Each nonce count is accepted at most once per nonce. The counts of at most
// kNonceTableSize nonces are kept; when the table is full the nonce issued
// first is forgotten, and from then on every nonce issued up to it counts as
// stale, never as new: a forgotten nonce can never be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kNonceTableSize = 1024;
// Counts seen per nonce: the highest and the 64 below it. A browser's
// parallel requests may arrive a little out of order; a count further below
// the highest is refused as a replay.
constexpr uint32_t kNonceCountWindow = 64;

enum class nonce_verdict {
    fresh,     // ours, within its lifetime, this count not used
    replayed,  // this count was used already
    stale,     // not ours, older than the lifetime, or forgotten: ask again
};

// A new nonce issued at `now` (monotonic seconds).
std::string nonce_issue(int64_t now);

// Whether (nonce, nc) may be accepted at `now`, with nonces living
// `max_age_s` seconds from their issue.
nonce_verdict nonce_check(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s);

// Records (nonce, nc) once the credentials were found right. Gives the
// verdict again under the table's lock: fresh when recorded, replayed when
// another request took the same count in the meantime, stale when the nonce
// could not be kept (it would be the first one forgotten).
nonce_verdict nonce_record(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s);
