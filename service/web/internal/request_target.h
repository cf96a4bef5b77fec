// SPDX-License-Identifier: MIT
// The canonical form of a request target's path, as the board wants it
// before any route runs: a path that another client, proxy or decoder could
// read as a different path is refused rather than guessed at.
#pragma once

#include <cstddef>

// True when `path` (as sent, without the query) is canonical: it begins with
// "/"; every byte is an unreserved or sub-delimiter character, ":", "@",
// "/" or a "%" with two hexadecimal digits; no percent-encoding stands for an
// unreserved character, "/", "\" or NUL; no segment is empty (but the last,
// as in "/admin/"), "." or "..", or ends in a dot.
bool request_target_canonical(const char *path, size_t length);
