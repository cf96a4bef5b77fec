// SPDX-License-Identifier: MIT
#include "request_parsers.h"

#include <cstdint>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "civetweb.h"

// Checks and splits the text of web requests before a route acts on it: upload names and offsets,
// the password form, the fields of a Digest login and the headers that say where a body ends.
// Variables of a query or a form are cut out and decoded by mg_get_var, and only the decoded bytes
// are judged, so an encoded slash in a name is seen as a slash. Digest fields go through
// read_value, then parse_nc or field_of, into one digest_fields_t. Nothing is kept between calls,
// and a false result can leave an output partly filled.
bool upload_name_allowed(const char *name, size_t length) {
    if (length == 0 || length >= kUploadVarBytes) return false;
    std::string s(name, length);
    return s.find('/') == std::string::npos && s.find("..") == std::string::npos &&
           s.find('\0') == std::string::npos;
}

bool parse_upload_offset(const char *text, size_t length, long *offset) {
    // Ten digits at most keep v below 10000000000, which int64_t holds, so the sum cannot overflow
    // before the range check below. "2147483647" passes; "2147483648" has ten digits too and is
    // refused there.
    if (length == 0 || length > 10) return false;
    int64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v > INT32_MAX) return false;
    *offset = static_cast<long>(v);
    return true;
}

// name_found turns true once both variables were read, before either is judged, so a caller can
// tell a missing variable from a refused name or offset; out->name then holds even the refused
// name.
bool parse_upload_query(const char *query, size_t length, upload_query_t *out, bool *name_found) {
    *name_found = false;
    char name[kUploadVarBytes], offset[kUploadVarBytes];
    int name_len = mg_get_var(query, length, "name", name, sizeof name);
    int offset_len = mg_get_var(query, length, "offset", offset, sizeof offset);
    // mg_get_var answers a negative number for a missing variable or one too long for its buffer,
    // and 0 for an empty one.
    if (name_len <= 0 || offset_len <= 0) return false;
    out->name.assign(name, static_cast<size_t>(name_len));
    *name_found = true;
    if (!upload_name_allowed(name, static_cast<size_t>(name_len))) return false;
    return parse_upload_offset(offset, static_cast<size_t>(offset_len), &out->offset);
}

// The caller's buffer must have room for kPasswordBytes. On failure all of it is zeroed, so no
// part of a refused password stays behind.
bool parse_password_body(const char *body, size_t length, char *password) {
    int n = mg_get_var(body, length, "password", password, kPasswordBytes);
    // A decoded NUL would cut the password short where it is stored.
    bool ok = n > 0 && std::memchr(password, '\0', static_cast<size_t>(n)) == nullptr;
    if (!ok) std::memset(password, 0, kPasswordBytes);
    return ok;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One value: a quoted string (backslash escapes the next byte) or a token
// up to the next comma or blank. Advances *p past it.
bool read_value(const char **p, std::string *value) {
    const char *s = *p;
    value->clear();
    if (*s == '"') {
        ++s;
        while (*s != '"') {
            if (*s == '\0') return false;
            if (*s == '\\') {
                ++s;
                // A backslash as the last byte has nothing to escape; without this test the loop
                // would step over the terminator.
                if (*s == '\0') return false;
            }
            value->push_back(*s++);
            if (value->size() > kDigestFieldBytes) return false;
        }
        ++s;
    } else {
        while (*s != '\0' && *s != ',' && !is_blank(*s)) {
            value->push_back(*s++);
            if (value->size() > kDigestFieldBytes) return false;
        }
    }
    *p = s;
    return true;
}

// Exactly 8 hexadecimal digits (RFC 7616's nc-value).
bool parse_nc(const std::string &text, uint32_t *nc) {
    // Eight digits of four bits fill a uint32_t exactly, so the shift loses nothing: "0000001f"
    // gives 1 * 16 + 15 = 31.
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *nc = v;
    return true;
}

// Keys must arrive in lower case, as parse_digest_fields makes them. An unknown key gives nullptr,
// and its value is parsed but dropped.
std::string *field_of(digest_fields_t *f, const std::string &key) {
    if (key == "username") return &f->username;
    if (key == "realm") return &f->realm;
    if (key == "nonce") return &f->nonce;
    if (key == "uri") return &f->uri;
    if (key == "cnonce") return &f->cnonce;
    if (key == "qop") return &f->qop;
    if (key == "response") return &f->response;
    return nullptr;
}

}  // namespace

bool parse_digest_fields(const char *header, digest_fields_t *out) {
    *out = digest_fields_t();
    const char *p = header;
    while (is_blank(*p)) ++p;
    // The comparison fails at an early terminator, so p[6] is read only after six matching bytes.
    if (strncasecmp(p, "Digest", 6) != 0 || !is_blank(p[6])) return false;
    p += 6;
    for (;;) {
        while (is_blank(*p) || *p == ',') ++p;
        if (*p == '\0') break;
        std::string key;
        while (*p != '\0' && *p != '=' && *p != ',' && !is_blank(*p)) {
            key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p++))));
            if (key.size() > kDigestFieldBytes) return false;
        }
        while (is_blank(*p)) ++p;
        if (*p != '=') return false;
        ++p;
        while (is_blank(*p)) ++p;
        std::string value;
        if (!read_value(&p, &value)) return false;
        // A repeated field is refused: which one CivetWeb reads is not ours to guess.
        if (key == "nc") {
            if (out->has_nc || !parse_nc(value, &out->nc)) return false;
            out->has_nc = true;
            out->nc_text = value;
        } else if (std::string *field = field_of(out, key)) {
            if (!field->empty()) return false;
            *field = value;
        }
        while (is_blank(*p)) ++p;
        // Only a comma or the end may follow a value, so a="b"c is refused.
        if (*p != ',' && *p != '\0') return false;
    }
    return !out->nonce.empty() && !out->uri.empty() && out->has_nc;
}

// Names and values are parallel arrays of count entries. "12" and "12 " pass as a Content-Length;
// "+12", "12,12" and an empty value do not.
bool request_framing_ok(const char *const *names, const char *const *values, int count) {
    int lengths = 0, encodings = 0;
    for (int i = 0; i < count; ++i) {
        if (!names[i]) continue;
        if (strcasecmp(names[i], "Transfer-Encoding") == 0) {
            ++encodings;
        } else if (strcasecmp(names[i], "Content-Length") == 0) {
            ++lengths;
            // Digits, then only the blanks CivetWeb leaves at a value's end.
            const char *v = values[i] ? values[i] : "";
            const char *digits = v;
            while (*v >= '0' && *v <= '9') ++v;
            if (v == digits) return false;
            while (*v == ' ' || *v == '\t') ++v;
            if (*v != '\0') return false;
        }
    }
    // Two equal lengths are refused as well, and so is a length beside an encoding: the end of the
    // body must have one reading.
    return lengths <= 1 && encodings <= 1 && !(lengths && encodings);
}
