// SPDX-License-Identifier: MIT
// The reply forms of the control routes.
#pragma once

#include <cstddef>
#include <string>

struct mg_connection;

// 200, "text/plain", Content-Length of the text, no line end; headers and
// text leave in one write. Returns 200.
int send_text_reply(struct mg_connection *conn, const std::string &text);

// A text reply holding the decimal form of a result. Returns 200.
int send_number_reply(struct mg_connection *conn, int value);

// Every reply form here answers HEAD with the headers of GET and no body.
bool request_is_head(const struct mg_connection *conn);

// 200 with the content type and the body, headers and body in one write.
// Returns 200.
int send_whole_reply(struct mg_connection *conn, const char *content_type, const void *body, size_t length);

// The status line and headers of a reply, in one write: the content type,
// Content-Length when length >= 0, no caching, the date, `extra` header lines
// (each ending in "\r\n") and whether the connection stays open (as CivetWeb
// keeps it). True when the body is to follow with mg_write: false when the
// write failed or the request is HEAD (the same head, no body).
bool send_reply_head(struct mg_connection *conn, int status, const char *content_type, long long length,
                     const char *extra = "");

// CivetWeb's error reply: "Error <status>: <reason>\n" then the message.
// Returns the status.
int send_error_reply(struct mg_connection *conn, int status, const char *message);
int send_bad_request(struct mg_connection *conn);        // 400 "Bad Request"
int send_payload_too_large(struct mg_connection *conn);  // 413 "Payload Too Large"

// Records that the interim "100 Continue" went out on this request (see
// request_body.h). CivetWeb's own reply calls send no status line after it,
// so the reply forms above then write the whole reply themselves. Every
// handler that reads a body replies through this header.
void reply_note_continue_sent(struct mg_connection *conn);
