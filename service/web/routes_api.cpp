// SPDX-License-Identifier: MIT
// The result and preview routes (unguarded) and the device information routes.
#include "civetweb.h"
#include "maintenance.h"
#include "media.h"
#include "program.h"
#include "replies.h"
#include "result_document.h"
#include "web_routes.h"

int handle_api_json(struct mg_connection *conn, void *) {
    std::string text = rk_program_result();
    return send_whole_reply(conn, "application/json", text.data(), text.size());
}

int handle_api_result(struct mg_connection *conn, void *) {
    const std::shared_ptr<const std::string> text = result_document_text();
    return send_whole_reply(conn, "application/json", text->data(), text->size());
}

int handle_api_jpeg(struct mg_connection *conn, void *) {
    // Every client waiting at the same time gets the same picture; its copy
    // goes out while the encoder's picture is already back.
    preview_jpeg_t jpeg;
    if (rk_preview_jpeg_next(&jpeg) != 0) return send_error_reply(conn, 404, "Not Found");
    if (send_reply_head(conn, 200, "image/jpeg", static_cast<long long>(jpeg->size())))
        mg_write(conn, jpeg->data(), jpeg->size());
    return 200;
}

int handle_info_version(struct mg_connection *conn, void *) {
    return send_text_reply(conn, rk_info_version());
}

int handle_info_cpuid(struct mg_connection *conn, void *) {
    return send_text_reply(conn, rk_info_cpuid());
}
