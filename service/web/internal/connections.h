// SPDX-License-Identifier: MIT
// Who may hold the web server's workers: connections per client address,
// a reserve of workers for other addresses, idle connections closed first
// when the pool runs low, stream viewers per address and their deadline,
// and the framing checks every request passes before its route runs.
#pragma once

struct mg_callbacks;
struct mg_connection;
struct mg_context;

// Fills CivetWeb's connection callbacks (init_connection, begin_request,
// end_request, connection_close, http_error) for a pool of `workers`
// workers, and starts the thread that drops overdue stream viewers.
// Once, after mg_init_library and before mg_start2.
void connections_install(struct mg_callbacks *callbacks, int workers);

// Once the server runs: one request to itself over the loopback, so that
// the per-address limits hold from the connections right after it on (see
// connections.cpp). Waits for the answer, 2 s at most.
void connections_learn(struct mg_context *ctx);

// The "100 Continue" note of the request being served on conn (see
// request_body.h), kept with the connection; take returns it and clears it.
void connection_note_continue(const struct mg_connection *conn);
bool connection_take_continue(const struct mg_connection *conn);

// A stream viewer: enter takes one of the places (settings: stream_viewers
// in all, stream_viewers_per_address from one address) and bounds the
// connection's send buffer; false when none is free. took_picture marks a
// whole picture written; a viewer that has not taken one for
// kViewerPictureDeadlineS is disconnected. leave gives the place back.
constexpr int kViewerPictureDeadlineS = 10;
bool stream_viewer_enter(const struct mg_connection *conn);
void stream_viewer_took_picture(const struct mg_connection *conn);
void stream_viewer_leave(const struct mg_connection *conn);
