// The reply forms of the control routes.
#pragma once

#include <string>

struct mg_connection;

// 200, "text/plain", Content-Length of the text, no line end. Returns 200.
int send_text_reply(struct mg_connection *conn, const std::string &text);

// A text reply holding the decimal form of a result. Returns 200.
int send_number_reply(struct mg_connection *conn, int value);

// CivetWeb's error reply: "Error <status>: <reason>\n" then the message.
// Returns the status.
int send_error_reply(struct mg_connection *conn, int status, const char *message);
int send_bad_request(struct mg_connection *conn);        // 400 "Bad Request"
int send_payload_too_large(struct mg_connection *conn);  // 413 "Payload Too Large"
