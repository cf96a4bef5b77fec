// SPDX-License-Identifier: MIT
// The request fields the routes and guards read by hand: pure functions of
// the bytes given, so that they can be tested and fuzzed on their own.
// None of them allocates beyond the strings it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kUploadVarBytes = 64;  // "name" and "offset": at most 63 bytes
constexpr size_t kPasswordBytes = 20;   // at most 19 characters

// The two query variables of an upload segment.
struct upload_query_t {
    std::string name;  // decoded, 1 to 63 bytes, no "/", ".." or NUL
    long offset = 0;   // 0 to INT32_MAX
};

// Reads "name" and "offset" from a query string of `length` bytes (form
// decoded by CivetWeb). False when either is missing, empty, over-long, the
// name is refused or the offset is not plain decimal; *out is then partly
// filled (name_found tells whether the name got as far as its checks).
bool parse_upload_query(const char *query, size_t length, upload_query_t *out, bool *name_found);

// A name of 1 to 63 decoded bytes without "/", ".." or a NUL byte.
bool upload_name_allowed(const char *name, size_t length);

// 1 to 10 decimal digits and nothing else (no blank, sign or other
// character), at most INT32_MAX.
bool parse_upload_offset(const char *text, size_t length, long *offset);

// The "password" form variable of a chpasswd body: 1 to 19 bytes, none of
// them NUL. False otherwise; `password` (kPasswordBytes) then holds no
// part of the value.
bool parse_password_body(const char *body, size_t length, char *password);

// The fields of a Digest Authorization header that the guard checks itself.
struct digest_fields_t {
    std::string username, realm, nonce, uri, cnonce, qop, response;
    uint32_t nc = 0;     // the nonce count, 8 hexadecimal digits on the wire
    std::string nc_text; // those digits as sent (the response covers them)
    bool has_nc = false;
};

// Parses `Digest k=v, k="v", ...` (quoted values with backslash escapes,
// scheme name case-insensitive). False for another scheme, a malformed list,
// a field longer than kDigestFieldBytes, or a missing nonce, uri or nc.
constexpr size_t kDigestFieldBytes = 512;
bool parse_digest_fields(const char *header, digest_fields_t *out);

// Whether a request's headers frame its body without doubt (RFC 9112 6.3):
// false for Content-Length beside Transfer-Encoding, Content-Length or
// Transfer-Encoding given twice, and a Content-Length that is not plain
// decimal digits ("0, 5", "+5", ""; blanks after the digits are allowed), so that no two readers of the bytes
// can take a different body or a different next request from them. Names
// and values as the request's headers give them (names without case).
constexpr int kMaxFramingHeaders = 64;  // CivetWeb keeps at most this many
bool request_framing_ok(const char *const *names, const char *const *values, int count);
