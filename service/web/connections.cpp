// SPDX-License-Identifier: MIT
// CivetWeb gives every connection one worker from its first byte to its
// close, idle or not, and a connection waits in the accept queue while no
// worker is free. So one client that opens enough connections, or keeps
// them idle, or trickles their headers, would hold the whole pool. The
// policy, applied in CivetWeb's own connection callbacks:
//
// - init_connection (a worker has just taken a new connection): the
//   connection gets a slot here, holding its socket, its address and its
//   state. An address that already holds `http_connections_per_address`
//   connections is refused (a short 503, then the socket is shut, so the
//   worker is back at once). When fewer than kReserveWorkers workers would
//   be left free (the pool has that many beyond the largest cap), an
//   address already holding kLowPoolShare connections gets no more, and for
//   one holding fewer, connections that wait for a request are shut to
//   restore the reserve: idle kept-alive ones first, then ones still
//   sending their first request after kSlowHeaderMs, from the address
//   holding the most.
// - begin_request / end_request: a connection is busy (its route runs) or
//   waits for its next request. begin_request also refuses ambiguous
//   framing (see request_framing_ok) with 400 and a close, before any route
//   reads a body.
// - connection_close: the slot is free again (before CivetWeb closes the
//   socket, so a shutdown here never reaches a reused descriptor).
// - http_error: CivetWeb's own error replies, the same text, with a length,
//   without a body for HEAD, and closing the connection as CivetWeb does.
//
// CivetWeb does not hand out a connection's socket; the slot finds it once,
// by its two addresses, among the descriptors not yet known as connections
// (descriptors are given lowest first, so the search is short). The
// addresses: CivetWeb fills the connection's request information with them
// before init_connection, but its accessor gives that information out only
// once a request is read (and the library has no other way to a new
// connection's address). Where the information sits in CivetWeb's
// connection is the same for every connection, so the first request served
// tells it, and init_connection reads it there from then on. The server
// sends that request to itself over the loopback as soon as it has started
// (connections_learn), so only connections taken in the milliseconds before
// its answer go without a limit.
//
// Stream viewers hold their worker for as long as they watch: their places
// are counted here too, per address, and a watch thread shuts a viewer that
// has not taken a whole picture for kViewerPictureDeadlineS (a blocked
// write then fails at once).
#include "connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cassert>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "civetweb.h"
#include "request_parsers.h"
#include "settings.h"

namespace {

constexpr int kReserveWorkers = 32;       // kept for addresses that hold few connections
constexpr int kLowPoolShare = 4;          // what one address may hold while the pool is low
constexpr int64_t kSlowHeaderMs = 1000;   // a first request still unfinished after this counts as idle
constexpr int kMaxScannedDescriptor = 65536;
constexpr int kStreamSendBufferBytes = 64 * 1024;  // the kernel doubles it
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
constexpr size_t kAddressBytes = 48;

enum class conn_state { first_request, busy, idle };

// A connection's record. Under connections_mtx, but for what its own
// worker changes on every request (state, since_ms: atomic, so that a
// request takes no lock; continue_sent: only its worker touches it).
struct slot_t {
    bool used = false;
    int fd = -1;
    char address[kAddressBytes] = "";
    std::atomic<conn_state> state{conn_state::first_request};
    std::atomic<int64_t> since_ms{0};  // when the state began
    std::atomic<bool> shut{false};     // shut by this policy; CivetWeb closes it soon
    bool continue_sent = false;
    bool viewer = false;
    int64_t viewer_deadline_ms = 0;

    void reset() {
        used = false;
        fd = -1;
        address[0] = '\0';
        state.store(conn_state::first_request);
        since_ms.store(0);
        shut.store(false);
        continue_sent = false;
        viewer = false;
        viewer_deadline_ms = 0;
    }
};

// Guards every slot and count below. Held only for bookkeeping and
// shutdown() calls, never while waiting.
std::mutex connections_mtx;
std::vector<slot_t> slots;  // one per worker: at most one connection each
int live_connections = 0;
int viewers = 0;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Where CivetWeb keeps a connection's request information, from the
// connection's start; -1 until the first request.
std::atomic<std::ptrdiff_t> request_info_offset{-1};

const struct mg_request_info *early_request_info(const struct mg_connection *conn) {
    const std::ptrdiff_t offset = request_info_offset.load();
    if (offset < 0) return nullptr;
    return reinterpret_cast<const struct mg_request_info *>(reinterpret_cast<const char *>(conn) + offset);
}

void note_request_info_offset(const struct mg_connection *conn) {
    if (request_info_offset.load() >= 0) return;
    const struct mg_request_info *ri = mg_get_request_info(conn);
    if (ri) request_info_offset.store(reinterpret_cast<const char *>(ri) - reinterpret_cast<const char *>(conn));
}

slot_t *slot_of(const struct mg_connection *conn) {
    return static_cast<slot_t *>(mg_get_user_connection_data(conn));
}

constexpr int kKnownDescriptors = 4096;  // beyond these, every descriptor is looked at

uint16_t port_of(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return 0;
}

bool same_address(const sockaddr_storage &ss, const char *address) {
    char text[kAddressBytes] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, text, sizeof text);
    return std::strcmp(text, address) == 0;
}

// The socket of the connection from address:remote_port to server_port,
// under connections_mtx; -1 when not found.
int find_socket(const char *address, int remote_port, int server_port) {
    std::bitset<kKnownDescriptors> known;
    for (const slot_t &s : slots)
        if (s.used && s.fd >= 0 && s.fd < kKnownDescriptors) known.set(static_cast<size_t>(s.fd));
    for (int fd = 3; fd < kMaxScannedDescriptor; ++fd) {
        if (fd < kKnownDescriptors && known.test(static_cast<size_t>(fd))) continue;
        sockaddr_storage peer{}, local{};
        socklen_t n = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &n) != 0) {
            if (errno == EBADF && fd > 1024 + static_cast<int>(slots.size()) * 2) break;
            continue;
        }
        if (port_of(peer) != remote_port || !same_address(peer, address)) continue;
        n = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &n) == 0 && port_of(local) == server_port)
            return fd;
    }
    return -1;
}

// Shuts a waiting connection's socket: its worker sees the end at once.
void shut(slot_t *s) {
    if (s->fd >= 0 && !s->shut) shutdown(s->fd, SHUT_RDWR);
    s->shut = true;
}

int held_by(const char *address) {
    int n = 0;
    for (const slot_t &s : slots)
        if (s.used && !s.shut && std::strcmp(s.address, address) == 0) ++n;
    return n;
}

bool reclaimable(const slot_t &s, int64_t now, bool idle_only) {
    if (!s.used || s.shut || s.fd < 0) return false;
    const conn_state state = s.state.load(std::memory_order_relaxed);
    if (state == conn_state::idle) return true;
    return !idle_only && state == conn_state::first_request &&
           now - s.since_ms.load(std::memory_order_relaxed) > kSlowHeaderMs;
}

// Shuts up to `wanted` waiting connections (kept-alive idle ones first,
// then slow first requests, each time from the address holding the most).
int reclaim(int wanted) {
    const int64_t now = now_ms();
    int freed = 0;
    for (int pass = 0; pass < 2 && freed < wanted; ++pass) {
        const bool idle_only = pass == 0;
        while (freed < wanted) {
            slot_t *victim = nullptr;
            int victim_held = 0;
            for (slot_t &s : slots) {
                if (!reclaimable(s, now, idle_only)) continue;
                int held = held_by(s.address);
                if (!victim || held > victim_held) {
                    victim = &s;
                    victim_held = held;
                }
            }
            if (!victim) break;
            shut(victim);
            ++freed;
        }
    }
    return freed;
}

constexpr char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 20\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n\r\n"
    "Too many connections";

int on_init_connection(const struct mg_connection *conn, void **conn_data) {
    const struct mg_request_info *ri = early_request_info(conn);
    if (!ri) return 0;
    bool refuse = false;
    int fd;
    {
        std::lock_guard<std::mutex> lock(connections_mtx);
        slot_t *s = nullptr;
        for (slot_t &candidate : slots)
            if (!candidate.used) {
                s = &candidate;
                break;
            }
        // One slot per worker, and a worker serves one connection at a time.
        assert(s != nullptr);
        if (!s) return 0;
        fd = find_socket(ri->remote_addr, ri->remote_port, ri->server_port);
        const int held = held_by(ri->remote_addr);
        refuse = held >= settings().http_connections_per_address;
        const int free_after = static_cast<int>(slots.size()) - live_connections - 1;
        if (!refuse && free_after < kReserveWorkers) {
            // The reserve is for addresses that hold few connections: an
            // address holding more gets no more; one holding few gets in,
            // and waiting connections are shut to restore the reserve.
            if (held >= kLowPoolShare)
                refuse = true;
            else
                reclaim(kReserveWorkers - free_after);
        }
        s->reset();
        s->used = true;
        s->fd = fd;
        std::snprintf(s->address, sizeof s->address, "%s", ri->remote_addr);
        s->since_ms = now_ms();
        ++live_connections;
        *conn_data = s;
        if (refuse) s->shut = true;
    }
    if (refuse && fd >= 0) {
        // A short answer the client can read, then the end: the worker's
        // read of the request sees the shut socket and closes it.
        (void)!send(fd, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(fd, SHUT_RDWR);
    }
    return 0;
}

void on_connection_close(const struct mg_connection *conn) {
    std::lock_guard<std::mutex> lock(connections_mtx);
    slot_t *s = slot_of(conn);
    if (!s || !s->used) return;
    if (s->viewer) --viewers;
    s->reset();
    --live_connections;
    assert(live_connections >= 0 && viewers >= 0);
}

int on_begin_request(struct mg_connection *conn) {
    const struct mg_request_info *ri = mg_get_request_info(conn);
    note_request_info_offset(conn);
    slot_t *s = slot_of(conn);
    bool refused = false;
    if (s) {
        s->state.store(conn_state::busy, std::memory_order_relaxed);
        s->continue_sent = false;
        refused = s->shut.load(std::memory_order_relaxed);
    }
    if (refused) {
        // Refused when it came, but its socket was not found to be shut.
        mg_disable_connection_keep_alive(conn);
        mg_write(conn, kRefusal, sizeof kRefusal - 1);
        return 503;
    }
    const char *names[kMaxFramingHeaders];
    const char *values[kMaxFramingHeaders];
    int n = 0;
    for (int i = 0; i < ri->num_headers && n < kMaxFramingHeaders; ++i, ++n) {
        names[n] = ri->http_headers[i].name;
        values[n] = ri->http_headers[i].value;
    }
    if (!request_framing_ok(names, values, n)) {
        // Before any route reads a byte of the body: no second request can
        // be taken from what follows.
        mg_send_http_error(conn, 400, "%s", "Ambiguous message framing");
        mg_disable_connection_keep_alive(conn);
        return 400;
    }
    return 0;
}

void on_end_request(const struct mg_connection *conn, int) {
    slot_t *s = slot_of(conn);
    if (!s) return;
    s->since_ms.store(now_ms(), std::memory_order_relaxed);
    s->state.store(conn_state::idle, std::memory_order_relaxed);
    s->continue_sent = false;
}

void append_date(std::string *head) {
    time_t now = time(nullptr);
    struct tm tm;
    char date[64];
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    *head += date;
}

// CivetWeb's error reply ("Error <status>: <reason>\n" and the message),
// with its length; a HEAD request gets the same headers and no body. The
// connection closes after it, as after CivetWeb's own.
int on_http_error(struct mg_connection *conn, int status, const char *message) {
    const struct mg_request_info *ri = mg_get_request_info(conn);
    const bool head_only = ri->request_method && std::strcmp(ri->request_method, "HEAD") == 0;
    const bool has_body = status >= 200 && status != 204 && status != 304;
    const char *reason = mg_get_response_code_text(conn, status);
    std::string body = "Error " + std::to_string(status) + ": " + reason + "\n" + (message ? message : "");
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    reply +=
        "Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
        "Expires: 0\r\n"
        "Pragma: no-cache\r\n";
    append_date(&reply);
    if (has_body) {
        reply += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    if (has_body && !head_only) reply += body;
    mg_disable_connection_keep_alive(conn);
    mg_write(conn, reply.data(), reply.size());
    return 0;
}

void connection_watch_func() {
    for (;;) {
        std::this_thread::sleep_for(kWatchInterval);
        const int64_t now = now_ms();
        std::lock_guard<std::mutex> lock(connections_mtx);
        for (slot_t &s : slots)
            if (s.used && s.viewer && !s.shut && now > s.viewer_deadline_ms) shut(&s);
    }
}

}  // namespace

void connections_install(struct mg_callbacks *callbacks, int workers) {
    {
        std::lock_guard<std::mutex> lock(connections_mtx);
        slots = std::vector<slot_t>(static_cast<size_t>(workers));
    }
    callbacks->init_connection = on_init_connection;
    callbacks->connection_close = on_connection_close;
    callbacks->begin_request = on_begin_request;
    callbacks->end_request = on_end_request;
    callbacks->http_error = on_http_error;
    std::thread(connection_watch_func).detach();
}

void connection_note_continue(const struct mg_connection *conn) {
    slot_t *s = slot_of(conn);
    if (s) s->continue_sent = true;
}

bool connection_take_continue(const struct mg_connection *conn) {
    slot_t *s = slot_of(conn);
    if (!s) return false;
    const bool sent = s->continue_sent;
    s->continue_sent = false;
    return sent;
}

bool stream_viewer_enter(const struct mg_connection *conn) {
    slot_t *s = slot_of(conn);
    const char *address = mg_get_request_info(conn)->remote_addr;
    std::lock_guard<std::mutex> lock(connections_mtx);
    if (viewers >= settings().stream_viewers) return false;
    if (!s) {
        // The first connection after start has no slot: the total cap only.
        ++viewers;
        return true;
    }
    if (s->viewer) return false;
    int from_address = 0;
    for (const slot_t &other : slots)
        if (other.used && other.viewer && std::strcmp(other.address, address) == 0) ++from_address;
    if (from_address >= settings().stream_viewers_per_address) return false;
    s->viewer = true;
    s->viewer_deadline_ms = now_ms() + kViewerPictureDeadlineS * 1000;
    ++viewers;
    // A viewer that stops reading holds only this much of the kernel's memory.
    if (s->fd >= 0) {
        int bytes = kStreamSendBufferBytes;
        setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    return true;
}

void stream_viewer_took_picture(const struct mg_connection *conn) {
    slot_t *s = slot_of(conn);
    if (!s) return;
    std::lock_guard<std::mutex> lock(connections_mtx);
    s->viewer_deadline_ms = now_ms() + kViewerPictureDeadlineS * 1000;
}

void stream_viewer_leave(const struct mg_connection *conn) {
    slot_t *s = slot_of(conn);
    std::lock_guard<std::mutex> lock(connections_mtx);
    if (!s) {
        --viewers;
        return;
    }
    if (!s->viewer) return;
    s->viewer = false;
    --viewers;
}

void connections_learn(struct mg_context *ctx) {
    if (request_info_offset.load() >= 0) return;
    struct mg_server_port ports[4] = {};
    const int n = mg_get_server_ports(ctx, 4, ports);
    for (int i = 0; i < n; ++i) {
        if (ports[i].protocol != 1 || ports[i].is_ssl) continue;  // plain IPv4
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ports[i].port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit = {10, 0};  // a slow start (sanitizers, a loaded machine) still learns
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // An open route without a body; its reply's head means
        // on_begin_request has run.
        static constexpr char kRequest[] = "HEAD /api/json HTTP/1.0\r\n\r\n";
        std::string reply;
        char buf[256];
        ssize_t got;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
            send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1))
            while (reply.find("\r\n\r\n") == std::string::npos && (got = recv(fd, buf, sizeof buf, 0)) > 0)
                reply.append(buf, static_cast<size_t>(got));
        close(fd);
        return;
    }
}
