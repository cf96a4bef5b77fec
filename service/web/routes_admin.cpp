// SPDX-License-Identifier: MIT
// The four administration pages, served from the board's read-only
// partition, and what the pages ask of the board itself.
#include <sys/stat.h>

#include <string>

#include "board_path.h"
#include "board_secret.h"
#include "civetweb.h"
#include "replies.h"
#include "web_routes.h"

int handle_admin_page(struct mg_connection *conn, void *cbdata) {
    std::string path = board_path("/oem/usr/share/admin/") + static_cast<const char *>(cbdata);
    // CivetWeb picks the content type, and answers a missing file with 404;
    // the status returned says which it sent.
    struct stat st;
    const bool present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    mg_send_file(conn, path.c_str());
    return present ? 200 : 404;
}

// "1" when the board has a secret of its own (its default password and reset
// code), "0" when it has none and so the same default as every such board:
// the page then warns.
int handle_info_board_secret(struct mg_connection *conn, void *) {
    return send_text_reply(conn, board_has_secret() ? "1" : "0");
}
