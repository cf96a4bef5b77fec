// The result and preview routes (unguarded) and the device information routes.
#include "civetweb.h"
#include "guards.h"
#include "maintenance.h"
#include "media.h"
#include "program.h"
#include "replies.h"
#include "result_document.h"
#include "web_routes.h"

int handle_api_json(struct mg_connection *conn, void *) {
    std::string text = rk_program_result();
    mg_send_http_ok(conn, "application/json", static_cast<long long>(text.size()));
    mg_write(conn, text.data(), text.size());
    return 200;
}

int handle_api_result(struct mg_connection *conn, void *) {
    std::string text = result_document_json();
    mg_send_http_ok(conn, "application/json", static_cast<long long>(text.size()));
    mg_write(conn, text.data(), text.size());
    return 200;
}

int handle_api_jpeg(struct mg_connection *conn, void *) {
    unsigned char *addr = nullptr;
    int len = -1;
    if (rk_preview_jpeg_get(&addr, &len) != 0) return send_error_reply(conn, 404, "Not Found");
    // The picture stays taken from the encoder while its bytes go out.
    mg_send_http_ok(conn, "image/jpeg", len);
    mg_write(conn, addr, static_cast<size_t>(len));
    rk_preview_jpeg_release();
    return 200;
}

int handle_info_version(struct mg_connection *conn, void *) {
    if (!check_host_and_digest(conn)) return 401;
    return send_text_reply(conn, rk_info_version());
}

int handle_info_cpuid(struct mg_connection *conn, void *) {
    if (!check_host_and_digest(conn)) return 401;
    return send_text_reply(conn, rk_info_cpuid());
}
