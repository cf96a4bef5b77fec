// The embedded HTTP server and its route table.
#include <cstring>
#include <string>

#include "civetweb.h"
#include "civetweb_time.h"
#include "log.h"
#include "password_file.h"
#include "sealed_password.h"
#include "settings.h"
#include "web.h"
#include "web_routes.h"

namespace {

struct route_t {
    const char *uri;
    mg_request_handler handler;
    const char *cbdata;
};

// Registered in this order.
constexpr route_t kRoutes[] = {
    {"/admin/erase.html", handle_admin_page, "erase.html"},
    {"/admin/index.html", handle_admin_page, "index.html"},
    {"/admin/style.css", handle_admin_page, "style.css"},
    {"/admin/untar.js", handle_admin_page, "untar.js"},
    {"/upload/model", handle_upload, "/userdata/model/"},
    {"/upload/firmware", handle_upload, "/userdata/firmware/"},
    {"/api/jpeg", handle_api_jpeg, nullptr},
    {"/api/stream", handle_api_stream, nullptr},
    {"/api/json", handle_api_json, nullptr},
    {"/api/result", handle_api_result, nullptr},
    {"/onvif/device_service", handle_onvif_device, nullptr},
    {"/onvif/media_service", handle_onvif_media, nullptr},
    {"/info/version", handle_info_version, nullptr},
    {"/info/cpuid", handle_info_cpuid, nullptr},
    {"/program/status", handle_program_status, nullptr},
    {"/program/start", handle_program_start, nullptr},
    {"/program/stop", handle_program_stop, nullptr},
    {"/system/upgrade", handle_system_upgrade, nullptr},
    {"/system/reboot", handle_system_reboot, nullptr},
    {"/system/clean", handle_system_clean, nullptr},
    {"/system/erase", handle_system_erase, nullptr},
    // Before chpasswd, whose answer start-up probes take as "all routes are in".
    {"/system/mqtt", handle_system_mqtt, nullptr},
    {"/system/chpasswd", handle_system_chpasswd, nullptr},
};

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
// close, idle or not, so the pool is sized for 200 idle or trickling
// connections with room for the stream viewers, the preview clients and
// the control routes beside them. CivetWeb gives its threads small stacks of
// its own size (100 KiB as Debian builds it), so the pool fits a 32-bit board.
constexpr const char *kWorkerThreads = "256";
// A request's headers and body, and every write of a reply, have this long.
constexpr const char *kRequestTimeoutMs = "10000";
// An idle connection between two requests keeps its worker this long: long
// enough for a page's next poll, short enough that idle browsers give the
// workers back.
constexpr const char *kKeepAliveTimeoutMs = "2000";

// CivetWeb's handler patterns match prefixes ("/system/erase" would also run
// for "/system/erase.html" or "/system/erase/x"), and match without regard to
// case. Each route is registered as "<uri>$" (the whole path) through this
// handler, which also wants the exact case; any other path is left to
// CivetWeb (returning 0), which answers it with its own 404.
int handle_exact_route(struct mg_connection *conn, void *cbdata) {
    const route_t *r = static_cast<const route_t *>(cbdata);
    const char *uri = mg_get_request_info(conn)->local_uri;
    if (!uri || std::strcmp(uri, r->uri) != 0) return 0;
    return r->handler(conn, const_cast<char *>(r->cbdata));
}

constexpr size_t kStartErrorBytes = 256;

}  // namespace

void web_server_start() {
    civetweb_time_use_per_thread_results();
    mg_init_library(0);
    password_file_check_at_start();
    sealed_password_check_at_start();
    std::string ports = listening_ports();
    // Replies leave at once (no Nagle delay between a reply's writes).
    const char *options[] = {"listening_ports", ports.c_str(),
                             "request_timeout_ms", kRequestTimeoutMs,
                             "num_threads", kWorkerThreads,
                             "enable_keep_alive", "yes",
                             "keep_alive_timeout_ms", kKeepAliveTimeoutMs,
                             "tcp_nodelay", "1",
                             nullptr};
    struct mg_init_data init = {};
    init.configuration_options = options;
    char reason[kStartErrorBytes] = "";
    unsigned code = 0;
    struct mg_error_data error = {&code, reason, sizeof reason};
    struct mg_context *ctx = mg_start2(&init, &error);
    if (!ctx) {
        // The service runs on without its web interface.
        LOG("web_server_start", "web server start fail! %s: %s\n", ports.c_str(), reason[0] ? reason : "unknown reason");
        return;
    }
    for (const route_t &r : kRoutes)
        mg_set_request_handler(ctx, (std::string(r.uri) + "$").c_str(), handle_exact_route,
                               const_cast<route_t *>(&r));
}
