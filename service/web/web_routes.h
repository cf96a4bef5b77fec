// SPDX-License-Identifier: MIT
// The route table of the web interface: every route with its handler, the
// access it needs and the methods it serves. The one dispatcher in
// web_server.cpp runs the route's guards before its handler, so handlers
// never call a guard themselves. A new route is one line in kWebRoutes.
// Each handler returns the HTTP status of the reply it sent.
#pragma once

#include <cstddef>

struct mg_connection;

// Who may call a route, checked in this order: the Host header is the
// board's link address; the request comes from the board's own pages (or
// from no browser at all); then the Digest login, or for erase the board's
// reset code.
enum class web_access {
    open,                     // anyone, any Host
    host,                     // the board's Host
    host_digest,              // Host, then the Digest login
    host_origin_digest,       // Host, same origin, then the Digest login
    host_origin_reset_code,   // Host, same origin, then the reset code in the body
    soap_operation,           // anyone; the handler asks each SOAP operation's own login
                              // (ONVIF: the calls allowed before login are open, the
                              // rest want HTTP Digest or a WS-Security UsernameToken)
};

// The methods a route serves (a bit set). HEAD goes with GET on the routes
// whose GET only reads.
enum web_method : unsigned {
    kWebGet = 1u << 0,
    kWebHead = 1u << 1,
    kWebPost = 1u << 2,
    kWebPut = 1u << 3,
};
constexpr unsigned kWebRead = kWebGet | kWebHead;

using web_handler_t = int (*)(struct mg_connection *conn, void *cbdata);

struct web_route_t {
    const char *uri;  // the whole path, exact and case-sensitive
    web_handler_t handler;
    const char *cbdata;  // handed to the handler
    web_access access;
    unsigned methods;  // web_method bits
};

// The table, in registration order.
extern const web_route_t kWebRoutes[];
extern const size_t kWebRouteCount;

// "GET, HEAD, POST": the Allow header's value for a method set.
const char *web_allow_text(unsigned methods, char *buf, size_t size);

int handle_admin_page(struct mg_connection *conn, void *cbdata);  // cbdata: the page's file name
int handle_upload(struct mg_connection *conn, void *cbdata);      // cbdata: the target directory

int handle_api_jpeg(struct mg_connection *conn, void *cbdata);
int handle_api_stream(struct mg_connection *conn, void *cbdata);
int handle_api_json(struct mg_connection *conn, void *cbdata);
int handle_api_result(struct mg_connection *conn, void *cbdata);  // the result document
int handle_info_version(struct mg_connection *conn, void *cbdata);
int handle_info_cpuid(struct mg_connection *conn, void *cbdata);
int handle_info_firmware(struct mg_connection *conn, void *cbdata);  // images and their signatures, JSON
int handle_info_board_secret(struct mg_connection *conn, void *cbdata);  // "1": the board has its own secret

int handle_program_status(struct mg_connection *conn, void *cbdata);
int handle_program_start(struct mg_connection *conn, void *cbdata);
int handle_program_stop(struct mg_connection *conn, void *cbdata);

int handle_system_upgrade(struct mg_connection *conn, void *cbdata);
int handle_system_reboot(struct mg_connection *conn, void *cbdata);
int handle_system_clean(struct mg_connection *conn, void *cbdata);
int handle_system_erase(struct mg_connection *conn, void *cbdata);
int handle_system_chpasswd(struct mg_connection *conn, void *cbdata);
int handle_system_mqtt(struct mg_connection *conn, void *cbdata);
int handle_system_model(struct mg_connection *conn, void *cbdata);  // the model that runs next
int handle_root(struct mg_connection *conn, void *cbdata);          // "/": to the admin page

int handle_onvif_device(struct mg_connection *conn, void *cbdata);  // ONVIF device service (SOAP)
int handle_onvif_media(struct mg_connection *conn, void *cbdata);   // ONVIF media service (SOAP)
