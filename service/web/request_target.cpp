// SPDX-License-Identifier: MIT
#include "request_target.h"

namespace {

// Decides whether a request path is written in its one plain form, so that code comparing paths
// and code decoding them see the same thing. request_target_canonical first checks every byte and
// percent escape, then cuts the path at its slashes and lets segment_ok judge the pieces. The
// second pass can look at raw bytes because the first has already refused an escaped dot or slash.
bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool is_path_char(unsigned char c) {
    if (is_unreserved(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
        case '=': case ':': case '@':
            return true;
        default:
            return false;
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A segment (between two slashes, or after the last) that no decoder or
// normaliser reads as anything else.
bool segment_ok(const char *s, size_t n, bool last) {
    // Only the last segment may be empty: "/a/" passes, "/a//b" does not.
    if (n == 0) return last;
    if (s[n - 1] == '.') return false;  // ".", "..", "erase." and the like
    return true;
}

}  // namespace

bool request_target_canonical(const char *path, size_t length) {
    if (!path || length == 0 || path[0] != '/') return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '/') continue;
        if (c == '%') {
            // Both digits must lie inside length, as the path need not be terminated.
            if (i + 2 >= length) return false;
            int hi = hex_value(static_cast<unsigned char>(path[i + 1]));
            int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(path[i + 2]));
            if (lo < 0) return false;
            const unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
            // "%20" decodes to 2 * 16 + 0 = 32 and stays; "%41" is a plain "A" in a second
            // spelling and is refused.
            if (decoded == 0 || decoded == '/' || decoded == '\\' || is_unreserved(decoded)) return false;
            i += 2;
            continue;
        }
        if (!is_path_char(c)) return false;
    }
    size_t start = 1;
    for (size_t i = 1; i <= length; ++i) {
        if (i == length || path[i] == '/') {
            if (!segment_ok(path + start, i - start, i == length)) return false;
            start = i + 1;
        }
    }
    return true;
}
