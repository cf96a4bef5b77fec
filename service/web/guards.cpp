#include "guards.h"

#include <mutex>

#include "civetweb.h"
#include "password_file.h"
#include "settings.h"

bool check_host(struct mg_connection *conn) {
    const char *host = mg_get_header(conn, "Host");
    if (host && settings().device_link_address == host) return true;
    mg_send_http_error(conn, 401, "Auth Error");
    return false;
}

bool check_digest(struct mg_connection *conn) {
    int ok;
    {
        // A concurrent rewrite replaces the file; read it only between rewrites.
        std::lock_guard<std::mutex> lock(password_file_mtx);
        ok = mg_check_digest_access_authentication(conn, kPasswordRealm, password_file_path().c_str());
    }
    if (ok >= 1) return true;
    mg_send_digest_access_authentication_request(conn, kPasswordRealm);
    return false;
}

bool check_host_and_digest(struct mg_connection *conn) { return check_host(conn) && check_digest(conn); }
