// SPDX-License-Identifier: MIT
// Resumable uploads: one segment per request, written at its own offset
// into a file of the route's target directory.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board_path.h"
#include "civetweb.h"
#include "log.h"
#include "maintenance.h"
#include "replies.h"
#include "request_body.h"
#include "request_parsers.h"
#include "web_routes.h"

namespace {

// The largest segment one request may carry; it is held in memory whole.
constexpr long long kMaxSegmentBytes = 16LL * 1024 * 1024;

// Serialises the segment writes of the upload routes, so that two segments
// of one file (two clients, or a retry) never interleave and each lands
// whole. Held only while a file is written, never with another lock.
std::mutex upload_write_mtx;

// Writes the segment: offset 0 creates or empties the file, any other offset
// needs the file to exist. "0" only when the bytes reached the file.
std::string write_segment(const std::string &path, long offset, const body_buffer_t &segment) {
    std::lock_guard<std::mutex> lock(upload_write_mtx);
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
    const struct mg_request_info *info = mg_get_request_info(conn);
    long long length = info->content_length;
    diagnostic("\nlength=%lld\n", length);
    if (length < 0) return send_bad_request(conn);
    if (length > kMaxSegmentBytes) return send_payload_too_large(conn);

    const char *query = info->query_string;
    if (!query) return send_bad_request(conn);
    upload_query_t q;
    bool name_found = false;
    bool usable = parse_upload_query(query, std::strlen(query), &q, &name_found);
    const std::string path = board_path(static_cast<const char *>(cbdata)) + q.name;
    if (name_found) {
        // The name comes from the request: escaped, it cannot write lines of its own.
        diagnostic("\nname=%s\n", log_escape(q.name).c_str());
        if (upload_name_allowed(q.name.data(), q.name.size())) diagnostic("\npath=%s\n", log_escape(path).c_str());
    }
    if (!usable) return send_bad_request(conn);
    const long offset = q.offset;
    body_buffer_t segment;
    if (!read_request_body(conn, length, &segment)) return send_bad_request(conn);
    diagnostic("\noffset=%ld\n", offset);
    std::string reply;
    {
        std::unique_lock<std::mutex> images = rk_firmware_upload_lock(static_cast<const char *>(cbdata));
        reply = write_segment(path, offset, segment);
    }
    return send_text_reply(conn, reply);
}
