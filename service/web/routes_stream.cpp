// SPDX-License-Identifier: MIT
// The live preview as a motion-JPEG stream (multipart/x-mixed-replace): one
// JPEG part per preview picture, the same pictures as /api/jpeg, for a
// bounded number of viewers at once, and from one address. Each viewer runs on its own worker and
// takes the newest picture whenever it has written the last one, so a slow
// viewer skips pictures and delays nobody else.
#include <chrono>
#include <string>
#include <thread>

#include "civetweb.h"
#include "connections.h"
#include "media.h"
#include "program.h"
#include "replies.h"
#include "settings.h"
#include "web_routes.h"

namespace {

constexpr const char *kStreamType = "multipart/x-mixed-replace; boundary=visiondframe";
constexpr const char kBoundaryLine[] = "\r\n--visiondframe\r\n";
constexpr const char *kRetryAfter = "Retry-After: 5\r\n";
constexpr const char *kTooManyViewers = "Too many viewers";
// While the program is stopped no picture comes: the stream keeps showing
// the last one and sends it again this often, which also finds viewers
// that have gone and gives their place back.
constexpr auto kRepeatInterval = std::chrono::seconds(2);
constexpr auto kStoppedPoll = std::chrono::milliseconds(200);
constexpr auto kFailedFetchPause = std::chrono::milliseconds(20);

bool write_all(struct mg_connection *conn, const void *bytes, size_t n) {
    return mg_write(conn, bytes, n) == static_cast<int>(n);
}

// One part: its headers, the JPEG and the boundary after it (so a browser
// shows the picture at once). False when the viewer has gone, or has not
// taken a whole picture for kViewerPictureDeadlineS (see connections.h).
bool send_part(struct mg_connection *conn, const std::vector<unsigned char> &jpeg) {
    std::string head = "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
    return write_all(conn, head.data(), head.size()) && write_all(conn, jpeg.data(), jpeg.size()) &&
           write_all(conn, kBoundaryLine, sizeof kBoundaryLine - 1);
}

// The picture after the one last sent; while the program is stopped, the
// last one again after kRepeatInterval.
void next_picture(preview_jpeg_t *jpeg) {
    const auto due = std::chrono::steady_clock::now() + kRepeatInterval;
    while (std::chrono::steady_clock::now() < due) {
        if (rk_program_status() != 1) {
            std::this_thread::sleep_for(kStoppedPoll);
            continue;
        }
        preview_jpeg_t next;
        if (rk_preview_jpeg_next(&next) == 0) {
            *jpeg = std::move(next);
            return;
        }
    }
}

// The first picture. A single fetch waits 200 ms, less than a frame of a
// slow model takes: while the program runs, the stream waits up to
// kRepeatInterval for its first picture instead of answering 404. The pause
// keeps a fetch that fails at once from spinning.
int first_picture(preview_jpeg_t *jpeg) {
    const auto due = std::chrono::steady_clock::now() + kRepeatInterval;
    int code;
    while ((code = rk_preview_jpeg_next(jpeg)) != 0 && rk_program_status() == 1 &&
           std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(kFailedFetchPause);
    return code;
}

int stream_to_viewer(struct mg_connection *conn) {
    preview_jpeg_t jpeg;
    if (first_picture(&jpeg) != 0) return send_error_reply(conn, 404, "Not Found");
    // No length: the stream ends with the connection. HEAD: the head alone.
    if (!send_reply_head(conn, 200, kStreamType, -1) || !write_all(conn, kBoundaryLine + 2, sizeof kBoundaryLine - 3))
        return 200;
    while (send_part(conn, *jpeg)) {
        stream_viewer_took_picture(conn);
        next_picture(&jpeg);
    }
    return 200;
}

}  // namespace

int handle_api_stream(struct mg_connection *conn, void *) {
    if (!stream_viewer_enter(conn)) {
        std::string body = kTooManyViewers;
        if (send_reply_head(conn, 503, "text/plain", static_cast<long long>(body.size()), kRetryAfter))
            mg_write(conn, body.data(), body.size());
        return 503;
    }
    int status = stream_to_viewer(conn);
    stream_viewer_leave(conn);
    return status;
}
