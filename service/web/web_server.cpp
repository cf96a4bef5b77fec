// SPDX-License-Identifier: MIT
// The embedded HTTP server and its route table.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <string>

#include "board_secret.h"
#include "civetweb.h"
#include "civetweb_time.h"
#include "guards.h"
#include "connections.h"
#include "log.h"
#include "password_file.h"
#include "replies.h"
#include "request_target.h"
#include "sealed_password.h"
#include "settings.h"
#include "web.h"
#include "web_routes.h"

namespace {

// The route table: one line per route, in registration order.
constexpr web_access kOpen = web_access::open;
constexpr web_access kHost = web_access::host;
constexpr web_access kLogin = web_access::host_digest;
constexpr web_access kCommand = web_access::host_origin_digest;
constexpr unsigned kCommandMethods = kWebGet | kWebPost;  // as the admin page and curl send them
// A segment's method was never looked at (a GET without a body is a 400).
constexpr unsigned kUploadMethods = kWebGet | kWebPost | kWebPut;

}  // namespace

const web_route_t kWebRoutes[] = {
    {"/", handle_root, nullptr, kHost, kWebRead},
    {"/admin/erase.html", handle_admin_page, "erase.html", kHost, kWebRead},
    {"/admin/index.html", handle_admin_page, "index.html", kHost, kWebRead},
    {"/admin/style.css", handle_admin_page, "style.css", kHost, kWebRead},
    {"/admin/untar.js", handle_admin_page, "untar.js", kHost, kWebRead},
    {"/upload/model", handle_upload, "/userdata/model/", kCommand, kUploadMethods},
    {"/upload/firmware", handle_upload, "/userdata/firmware/", kCommand, kUploadMethods},
    {"/api/jpeg", handle_api_jpeg, nullptr, kOpen, kWebRead},
    {"/api/stream", handle_api_stream, nullptr, kOpen, kWebRead},
    {"/api/json", handle_api_json, nullptr, kOpen, kWebRead},
    {"/api/result", handle_api_result, nullptr, kOpen, kWebRead},
    // Recorders use whatever address they found: no Host check; each SOAP
    // operation asks for its own login (see routes_onvif.cpp).
    {"/onvif/device_service", handle_onvif_device, nullptr, web_access::soap_operation, kWebPost},
    {"/onvif/media_service", handle_onvif_media, nullptr, web_access::soap_operation, kWebPost},
    {"/info/version", handle_info_version, nullptr, kLogin, kWebRead},
    {"/info/cpuid", handle_info_cpuid, nullptr, kLogin, kWebRead},
    {"/info/board-secret", handle_info_board_secret, nullptr, kLogin, kWebRead},
    {"/info/firmware", handle_info_firmware, nullptr, kLogin, kWebRead},
    {"/program/status", handle_program_status, nullptr, kLogin, kWebRead},
    {"/program/start", handle_program_start, nullptr, kCommand, kCommandMethods},
    {"/program/stop", handle_program_stop, nullptr, kCommand, kCommandMethods},
    {"/system/upgrade", handle_system_upgrade, nullptr, kCommand, kCommandMethods},
    {"/system/reboot", handle_system_reboot, nullptr, kCommand, kCommandMethods},
    {"/system/clean", handle_system_clean, nullptr, kCommand, kCommandMethods},
    {"/system/erase", handle_system_erase, nullptr, web_access::host_origin_reset_code, kWebPost},
    {"/system/mqtt", handle_system_mqtt, nullptr, kCommand, kWebRead | kWebPost},
    {"/system/model", handle_system_model, nullptr, kCommand, kWebRead | kWebPost},
    // Last: start-up probes take its answer as "all routes are in". A GET
    // without a body is answered 400, as it always was.
    {"/system/chpasswd", handle_system_chpasswd, nullptr, kCommand, kWebGet | kWebPost},
};
const size_t kWebRouteCount = sizeof kWebRoutes / sizeof kWebRoutes[0];

const char *web_allow_text(unsigned methods, char *buf, size_t size) {
    static constexpr struct {
        unsigned bit;
        const char *name;
    } kNames[] = {{kWebGet, "GET"}, {kWebHead, "HEAD"}, {kWebPost, "POST"}, {kWebPut, "PUT"}};
    std::string text;
    for (const auto &m : kNames)
        if (methods & m.bit) text += (text.empty() ? "" : ", ") + std::string(m.name);
    std::snprintf(buf, size, "%s", text.c_str());
    return buf;
}

namespace {

unsigned method_bit(const char *method) {
    if (!method) return 0;
    if (std::strcmp(method, "GET") == 0) return kWebGet;
    if (std::strcmp(method, "HEAD") == 0) return kWebHead;
    if (std::strcmp(method, "POST") == 0) return kWebPost;
    if (std::strcmp(method, "PUT") == 0) return kWebPut;
    return 0;
}

constexpr size_t kAllowBytes = 64;

// 405 with the route's methods in "Allow"; a HEAD gets the head only.
int send_method_not_allowed(struct mg_connection *conn, unsigned methods) {
    char allow[kAllowBytes];
    web_allow_text(methods, allow, sizeof allow);
    const std::string body = std::string("Error 405: Method Not Allowed\n") + allow;
    const std::string extra = std::string("Allow: ") + allow + "\r\n";
    bool head = method_bit(mg_get_request_info(conn)->request_method) == kWebHead;
    if (send_reply_head(conn, 405, "text/plain; charset=utf-8", static_cast<long long>(body.size()), extra.c_str()) &&
        !head)
        mg_write(conn, body.data(), body.size());
    return 405;
}

// The guards that need nothing of the request body and say nothing of the
// credentials: 0 when passed, else the status sent.
int outer_guards(struct mg_connection *conn, web_access access) {
    if (access == web_access::open || access == web_access::soap_operation) return 0;
    if (int status = guard_host(conn)) return status;
    if (access == web_access::host || access == web_access::host_digest) return 0;
    return guard_same_origin(conn);
}

int credential_guard(struct mg_connection *conn, web_access access) {
    switch (access) {
        case web_access::host_digest:
        case web_access::host_origin_digest:
            return guard_digest(conn);
        case web_access::host_origin_reset_code:
            return guard_reset_code(conn);
        default:
            return 0;
    }
}

// The one dispatcher. CivetWeb's handler patterns match prefixes and
// without regard to case, so each route is registered as "<uri>$" and this
// wants the whole path in its exact case (any other path is left to
// CivetWeb, returning 0, which answers it with its own 404). Then the route's
// guards, the method, the credentials, and only then the handler.
int dispatch_route(struct mg_connection *conn, void *cbdata) {
    const web_route_t *r = static_cast<const web_route_t *>(cbdata);
    const struct mg_request_info *info = mg_get_request_info(conn);
    if (!info->local_uri_raw || std::strcmp(info->local_uri_raw, r->uri) != 0) return 0;
    if (int status = outer_guards(conn, r->access)) return status;
    if (!(method_bit(info->request_method) & r->methods)) return send_method_not_allowed(conn, r->methods);
    if (int status = credential_guard(conn, r->access)) return status;
    return r->handler(conn, const_cast<char *>(r->cbdata));
}

// Before any route: a request target that is not in canonical form is
// refused (CivetWeb does not decode paths here, so the bytes are as sent).
int check_request_target(struct mg_connection *conn) {
    const char *path = mg_get_request_info(conn)->local_uri_raw;
    if (path && request_target_canonical(path, std::strlen(path))) return 0;
    return send_error_reply(conn, 400, "Request target not in canonical form");
}

int (*connection_begin_request)(struct mg_connection *conn) = nullptr;

// CivetWeb's own authorization looks for a ".htpasswd" file beside every
// requested path (a failed stat on each request); the routes check access
// themselves (guards.cpp), so this lets every request through to them.
int pass_authorization(struct mg_connection *, void *) { return 1; }

// Workers run as batch work: a worker woken by its client's next request
// does not preempt a running one (which finishes its short reply first), so
// a busy pool switches threads far less; the frame loop and the other
// service threads keep the ordinary policy and still come first on wake-up.
constexpr int kCivetWebWorker = 1;  // init_thread's thread_type of a worker (0 master, 2 internal)
void *init_web_thread(const struct mg_context *, int thread_type) {
    if (thread_type == kCivetWebWorker) {
        sched_param param = {};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    }
    return nullptr;
}

int begin_request_checks(struct mg_connection *conn) {
    if (connection_begin_request) {
        int done = connection_begin_request(conn);
        if (done) return done;
    }
    return check_request_target(conn);
}

// The board answers on every interface; the simulated board only on the
// loopback interface, so a PC running it does not offer its admin pages,
// with the default password, to the network it sits on.
std::string listening_ports() {
#ifdef VISIOND_BOARD_BUILD
    return "80";
#else
    return "127.0.0.1:" + std::to_string(settings().http_port);
#endif
}

// CivetWeb gives each connection one worker from its first byte to its
// close, idle or not. The pool: as many workers as one address may ever be
// allowed (VISIOND_HTTP_PER_ADDRESS, at most 256) plus the reserve kept for
// other addresses (see connections.cpp), so that even a raised cap leaves
// room for others. CivetWeb gives its threads small stacks of its own size
// (100 KiB as Debian builds it), so the pool fits a 32-bit board.
constexpr int kWorkers = 288;
constexpr const char *kWorkerThreads = "288";
// A request's headers and body, and every write of a reply, have this long.
constexpr const char *kRequestTimeoutMs = "10000";
// An idle connection between two requests keeps its worker this long: long
// enough for a page's next poll, short enough that idle browsers give the
// workers back.
constexpr const char *kKeepAliveTimeoutMs = "2000";

constexpr size_t kStartErrorBytes = 256;
constexpr int kMallocArenas = 2;

// Every start says when the board has no secret of its own, and which
// default password setting counts.
void log_board_secret_state() {
    const char *env = std::getenv("VISIOND_DEFAULT_PASSWORD");
    if (!board_has_secret()) {
        LOG("web_server_start",
            "insecure: no board secret at %s: the default password is the same on every board and "
            "/system/erase needs no reset code\n",
            kBoardSecretPath);
    } else if (env && *env) {
        LOG("web_server_start", "VISIOND_DEFAULT_PASSWORD ignored: the board's secret is its default password\n");
    }
}

}  // namespace

void web_server_start() {
    // glibc gives threads arenas of their own, up to 8 per core: with 288
    // workers each arena keeps its own freed memory, and the resident size
    // grows with every worker that first serves a large reply. Two arenas
    // bound that (small blocks still come from each thread's own cache).
    // An explicit MALLOC_ARENA_MAX in the environment wins.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
    civetweb_time_use_per_thread_results();
    mg_init_library(0);
    password_file_check_at_start();
    log_board_secret_state();
    sealed_password_check_at_start();
    std::string ports = listening_ports();
    // Replies leave at once (no Nagle delay between a reply's writes). Paths
    // are not decoded: the dispatcher wants them as sent.
    const char *options[] = {"listening_ports", ports.c_str(),
                             "request_timeout_ms", kRequestTimeoutMs,
                             "num_threads", kWorkerThreads,
                             "enable_keep_alive", "yes",
                             "keep_alive_timeout_ms", kKeepAliveTimeoutMs,
                             "tcp_nodelay", "1",
                             "decode_url", "no",
                             nullptr};
    // Connections per address, the reserve of workers, stream viewers and
    // request framing: see connections.cpp.
    static struct mg_callbacks callbacks = {};
    connections_install(&callbacks, kWorkers);
    // Every request passes the connection's checks first, then the
    // canonical-target check, before any route runs.
    connection_begin_request = callbacks.begin_request;
    callbacks.begin_request = begin_request_checks;
    callbacks.init_thread = init_web_thread;
    struct mg_init_data init = {};
    init.callbacks = &callbacks;
    init.configuration_options = options;
    char reason[kStartErrorBytes] = "";
    unsigned code = 0;
    struct mg_error_data error = {&code, reason, sizeof reason};
    struct mg_context *ctx = mg_start2(&init, &error);
    if (!ctx) {
        // The service runs on without its web interface.
        LOG("web_server_start", "web server start fail! %s: %s\n", log_escape(ports).c_str(),
            reason[0] ? log_escape(reason, std::strlen(reason)).c_str() : "unknown reason");
        return;
    }
    for (const web_route_t &r : kWebRoutes)
        mg_set_request_handler(ctx, (std::string(r.uri) + "$").c_str(), dispatch_route,
                               const_cast<web_route_t *>(&r));
    mg_set_auth_handler(ctx, "**", pass_authorization, nullptr);
    connections_learn(ctx);
    LOG("web_server_start", "web server on %s\n", log_escape(ports).c_str());
}
