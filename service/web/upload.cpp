// Resumable uploads: one segment per request, written at its own offset
// into a file of the route's target directory.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_path.h"
#include "civetweb.h"
#include "guards.h"
#include "replies.h"
#include "request_body.h"
#include "web_routes.h"

namespace {

// The largest segment one request may carry; it is held in memory whole.
constexpr long long kMaxSegmentBytes = 16LL * 1024 * 1024;
constexpr size_t kVarBytes = 64;  // "name" and "offset": at most 63 bytes

// A name of 1 to 63 decoded bytes, without "/", ".." or a NUL byte.
bool name_allowed(const char *name, int length) {
    std::string s(name, static_cast<size_t>(length));
    return s.find('/') == std::string::npos && s.find("..") == std::string::npos &&
           s.find('\0') == std::string::npos;
}

// Optional blanks, an optional sign, digits; what follows the digits is
// ignored. Only 0 to INT32_MAX is a position.
bool parse_offset(const char *text, long *offset) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < 0 || v > INT32_MAX) return false;
    *offset = static_cast<long>(v);
    return true;
}

// Writes the segment: offset 0 creates or empties the file, any other offset
// needs the file to exist. "0" only when the bytes reached the file.
std::string write_segment(const std::string &path, long offset, const body_buffer_t &segment) {
    FILE *f = std::fopen(path.c_str(), offset == 0 ? "wb" : "rb+");
    if (!f) return "-1";
    bool ok = offset == 0 || fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
    if (ok && segment.size != 0) ok = std::fwrite(segment.data, 1, segment.size, f) == segment.size;
    if (std::fclose(f) != 0) ok = false;
    return ok ? "0" : "-1";
}

// The diagnostic lines go to standard output as they happen.
__attribute__((format(printf, 1, 2))) void diagnostic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace

int handle_upload(struct mg_connection *conn, void *cbdata) {
    if (!check_host_and_digest(conn)) return 401;
    const struct mg_request_info *info = mg_get_request_info(conn);
    long long length = info->content_length;
    diagnostic("\nlength=%lld\n", length);
    if (length < 0) return send_bad_request(conn);
    if (length > kMaxSegmentBytes) return send_payload_too_large(conn);

    const char *query = info->query_string;
    char name[kVarBytes], offset_text[kVarBytes];
    if (!query) return send_bad_request(conn);
    size_t query_len = std::strlen(query);
    int name_len = mg_get_var(query, query_len, "name", name, sizeof name);
    int offset_len = mg_get_var(query, query_len, "offset", offset_text, sizeof offset_text);
    if (name_len <= 0 || offset_len <= 0) return send_bad_request(conn);
    diagnostic("\nname=%s\n", name);
    if (!name_allowed(name, name_len)) return send_bad_request(conn);
    std::string path = board_path(static_cast<const char *>(cbdata)) + name;
    diagnostic("\npath=%s\n", path.c_str());

    long offset = 0;
    if (!parse_offset(offset_text, &offset)) return send_bad_request(conn);
    body_buffer_t segment;
    if (!read_request_body(conn, length, &segment)) return send_bad_request(conn);
    diagnostic("\noffset=%ld\n", offset);
    return send_text_reply(conn, write_segment(path, offset, segment));
}
