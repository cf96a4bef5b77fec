// SPDX-License-Identifier: MIT
// The four administration pages, served from the board's read-only partition.
#include <string>

#include "board_path.h"
#include "civetweb.h"
#include "guards.h"
#include "web_routes.h"

int handle_admin_page(struct mg_connection *conn, void *cbdata) {
    if (!check_host(conn)) return 401;
    std::string path = board_path("/oem/usr/share/admin/") + static_cast<const char *>(cbdata);
    // CivetWeb picks the content type, and answers a missing file with 404.
    mg_send_file(conn, path.c_str());
    return 200;
}
