// SPDX-License-Identifier: MIT
// Starting, stopping and querying the model program.
#include <mutex>

#include "globals.h"
#include "program.h"
#include "replies.h"
#include "web_routes.h"

int handle_program_status(struct mg_connection *conn, void *) {
    return send_number_reply(conn, rk_program_status());
}

// Start and stop commands from different clients run one after the other;
// the lock is released before the reply goes out.
int handle_program_start(struct mg_connection *conn, void *) {
    int result;
    {
        std::lock_guard<std::mutex> lock(program_cmd_mtx);
        result = rk_program_start();
    }
    return send_number_reply(conn, result);
}

int handle_program_stop(struct mg_connection *conn, void *) {
    int result;
    {
        std::lock_guard<std::mutex> lock(program_cmd_mtx);
        result = rk_program_stop();
    }
    return send_number_reply(conn, result);
}
