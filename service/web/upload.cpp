// SPDX-License-Identifier: MIT
// Resumable uploads: one segment per request, written at its own offset
// into a file of the route's target directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
#include "safe_file.h"
#include "web_routes.h"

namespace {

// The largest segment one request may carry; it is held in memory whole.
constexpr long long kMaxSegmentBytes = 16LL * 1024 * 1024;

// Serialises the segment writes of the upload routes, so that two segments
// of one file (two clients, or a retry) never interleave and each lands
// whole. Held only while a file is written, never with another lock.
std::mutex upload_write_mtx;

constexpr mode_t kUploadMode = 0644;

// Writes all of a segment at its offset into an open file.
bool write_at(int fd, const char *data, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, data + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the segment; "0" only once its bytes are on storage (synced), so
// that the answer holds after a power cut. Offset 0 starts the file anew: a
// new file beside it, renamed over the old one only once written whole, so
// a failed first segment (a full disk) leaves the old file as it was. Any
// other offset writes into the existing file in place.
std::string write_segment(const std::string &path, long offset, const body_buffer_t &segment) {
    std::lock_guard<std::mutex> lock(upload_write_mtx);
    if (offset == 0) {
        safe_file_options options;
        options.mode = kUploadMode;
        return safe_file_replace(path, segment.data, segment.size, options) ? "0" : "-1";
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "-1";
    bool ok = write_at(fd, segment.data, segment.size, static_cast<off_t>(offset));
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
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
