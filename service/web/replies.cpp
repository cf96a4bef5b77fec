#include "replies.h"

#include "civetweb.h"

int send_text_reply(struct mg_connection *conn, const std::string &text) {
    mg_send_http_ok(conn, "text/plain", static_cast<long long>(text.size()));
    mg_write(conn, text.data(), text.size());
    return 200;
}

int send_number_reply(struct mg_connection *conn, int value) {
    return send_text_reply(conn, std::to_string(value));
}

int send_error_reply(struct mg_connection *conn, int status, const char *message) {
    mg_send_http_error(conn, status, "%s", message);
    return status;
}

int send_bad_request(struct mg_connection *conn) { return send_error_reply(conn, 400, "Bad Request"); }

int send_payload_too_large(struct mg_connection *conn) {
    return send_error_reply(conn, 413, "Payload Too Large");
}
