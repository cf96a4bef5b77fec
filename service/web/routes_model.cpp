// SPDX-License-Identifier: MIT
// The model route: which model file the program will load at its next start,
// and, after a model package upload, making the package's model that one.
//
// The program loads yolov5.rknn when it is there, otherwise mobilenet.rknn.
// A package of the other family would never run while the first stays, so
// the page, once the whole package has arrived, asks here for the package's
// model: the other family's model file is removed, nothing else is touched
// (labels.txt came with the package; firmware images and settings stay).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board_path.h"
#include "civetweb.h"
#include "log.h"
#include "model_files.h"
#include "replies.h"
#include "web_routes.h"

namespace {

bool exists(const char *board_file) { return access(board_path(board_file).c_str(), F_OK) == 0; }

// {"next":"yolov5.rknn"|"mobilenet.rknn"|null,"yolov5":bool,"mobilenet":bool,"labels":bool}
std::string model_files_json() {
    bool yolo = exists(kYolov5ModelPath), mobile = exists(kMobilenetModelPath);
    const char *next = yolo ? "\"yolov5.rknn\"" : mobile ? "\"mobilenet.rknn\"" : "null";
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return std::string("{\"next\":") + next + ",\"yolov5\":" + flag(yolo) + ",\"mobilenet\":" + flag(mobile) +
           ",\"labels\":" + flag(exists(kLabelsPath)) + "}";
}

int send_files(struct mg_connection *conn) {
    std::string text = model_files_json();
    return send_whole_reply(conn, "application/json", text.data(), text.size());
}

// POST ?use=NAME: NAME must be a model file on the board; the other family's
// file goes. 0 when NAME is now the model that runs, -1 when the other file
// could not be removed (both stay as they were).
int use_model(struct mg_connection *conn) {
    const char *query = mg_get_request_info(conn)->query_string;
    char use[32] = "";
    if (!query || mg_get_var(query, std::strlen(query), "use", use, sizeof use) <= 0)
        return send_error_reply(conn, 400, "use: yolov5.rknn or mobilenet.rknn");
    const char *keep, *other;
    if (std::strcmp(use, "yolov5.rknn") == 0) {
        keep = kYolov5ModelPath;
        other = kMobilenetModelPath;
    } else if (std::strcmp(use, "mobilenet.rknn") == 0) {
        keep = kMobilenetModelPath;
        other = kYolov5ModelPath;
    } else {
        return send_error_reply(conn, 400, "use: yolov5.rknn or mobilenet.rknn");
    }
    // Never leave the board without a model: the chosen one must be there.
    if (!exists(keep)) return send_error_reply(conn, 409, "use: that model file is not on the board");
    const std::string path = board_path(other);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG("handle_system_model", "cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
        return send_number_reply(conn, -1);
    }
    return send_number_reply(conn, 0);
}

}  // namespace

int handle_system_model(struct mg_connection *conn, void *) {
    const char *method = mg_get_request_info(conn)->request_method;
    if (std::strcmp(method, "POST") == 0) return use_model(conn);
    return send_files(conn);  // GET or HEAD: the dispatcher lets no other method through
}

// "/" leads to the admin page.
int handle_root(struct mg_connection *conn, void *) {
    mg_send_http_redirect(conn, "/admin/index.html", 302);
    return 302;
}
