// SPDX-License-Identifier: MIT
#include "replies.h"

#include <strings.h>
#include <time.h>

#include <cstring>

#include "civetweb.h"
#include "connections.h"

namespace {

// CivetWeb's own cache opt-out, as its replies carry it.
constexpr const char *kNoCacheHeaders =
    "Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
    "Expires: 0\r\n"
    "Pragma: no-cache\r\n";
constexpr size_t kHeadBytes = 384;  // room for a whole reply head

// Whether "100 Continue" went out for the request being served; cleared by
// the reply.
bool take_continue_sent(const struct mg_connection *conn) { return connection_take_continue(conn); }

// CivetWeb keeps a connection open after a reply when the client asked for
// it ("Connection: keep-alive") or, without a Connection header, speaks
// HTTP/1.1; the header says the same.
bool keeps_alive(const struct mg_connection *conn) {
    const char *connection = mg_get_header(conn, "Connection");
    if (connection) return strcasestr(connection, "keep-alive") != nullptr;
    const char *version = mg_get_request_info(conn)->http_version;
    return version && std::strcmp(version, "1.1") == 0;
}

// The Date line, formatted once a second in each worker: gmtime_r takes the
// C library's time zone lock, which every worker would otherwise queue on.
void append_date(std::string *head) {
    thread_local time_t shown = -1;
    thread_local char line[64];
    const time_t now = time(nullptr);
    if (now != shown) {
        struct tm tm;
        gmtime_r(&now, &tm);
        strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
        shown = now;
    }
    *head += line;
}

std::string reply_head(struct mg_connection *conn, int status, const char *content_type, long long length,
                       const char *extra, bool close) {
    const char *version = mg_get_request_info(conn)->http_version;
    std::string head;
    head.reserve(kHeadBytes);
    head += "HTTP/";
    head += version ? version : "1.1";
    head += ' ';
    head += std::to_string(status);
    head += ' ';
    head += mg_get_response_code_text(conn, status);
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\n";
    if (length >= 0) {
        head += "Content-Length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    head += kNoCacheHeaders;
    append_date(&head);
    head += extra;
    // A reply without a length ends with its connection.
    close = close || length < 0 || !keeps_alive(conn);
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    return head;
}

// A small reply leaves in one write, head and body together; a larger body
// (a classifier's result document of many classes) is sent from where it
// is rather than copied behind the head.
constexpr size_t kOneWriteBody = 16 * 1024;

bool write_all(struct mg_connection *conn, const std::string &bytes) {
    return mg_write(conn, bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
}

}  // namespace

bool request_is_head(const struct mg_connection *conn) {
    const char *method = mg_get_request_info(conn)->request_method;
    return method && std::strcmp(method, "HEAD") == 0;
}

int send_whole_reply(struct mg_connection *conn, const char *content_type, const void *body, size_t length) {
    take_continue_sent(conn);
    std::string reply = reply_head(conn, 200, content_type, static_cast<long long>(length), "", false);
    if (request_is_head(conn)) {
        write_all(conn, reply);
    } else if (length <= kOneWriteBody) {
        reply.reserve(reply.size() + length);
        reply.append(static_cast<const char *>(body), length);
        write_all(conn, reply);
    } else if (write_all(conn, reply)) {
        mg_write(conn, body, length);
    }
    return 200;
}

int send_text_reply(struct mg_connection *conn, const std::string &text) {
    return send_whole_reply(conn, "text/plain", text.data(), text.size());
}

int send_number_reply(struct mg_connection *conn, int value) {
    return send_text_reply(conn, std::to_string(value));
}

bool send_reply_head(struct mg_connection *conn, int status, const char *content_type, long long length,
                     const char *extra) {
    take_continue_sent(conn);
    return write_all(conn, reply_head(conn, status, content_type, length, extra, false)) && !request_is_head(conn);
}

// After "100 Continue" the same reply as CivetWeb's, built here; the
// connection closes after it, as after CivetWeb's.
int send_error_reply(struct mg_connection *conn, int status, const char *message) {
    if (!take_continue_sent(conn)) {
        mg_send_http_error(conn, status, "%s", message);
        return status;
    }
    std::string body = "Error " + std::to_string(status) + ": " + mg_get_response_code_text(conn, status) + "\n" +
                       message;
    std::string reply = reply_head(conn, status, "text/plain; charset=utf-8", static_cast<long long>(body.size()),
                                   "", true);
    if (!request_is_head(conn)) reply += body;
    mg_disable_connection_keep_alive(conn);
    write_all(conn, reply);
    return status;
}

int send_bad_request(struct mg_connection *conn) { return send_error_reply(conn, 400, "Bad Request"); }

int send_payload_too_large(struct mg_connection *conn) {
    return send_error_reply(conn, 413, "Payload Too Large");
}

void reply_note_continue_sent(struct mg_connection *conn) { connection_note_continue(conn); }
