// SPDX-License-Identifier: MIT
#include "web_board.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "raw_http.h"
#include "wait.h"

namespace testing_support {

// Runs a simulated board for web tests and reaches its server in three ways: ordinary requests
// through http_request, raw bytes over a RawConnection, and a libcurl POST whose body stops short.
// The constructor only links the serial line; the process object exists from start() on, and
// building a URL or Host needs it, so requests come after start(). Secrets and model files go into
// the root before that. The password is read anew for each request with credentials, so a test can
// change it between calls.
WebBoard::WebBoard() { pty_.link_as(root.path("dev/ttyS3")); }

void WebBoard::start(std::map<std::string, std::string> env, std::vector<std::string> args) {
    // On a second start the new object is built while the old one still claims its ports, so it
    // picks different ones unless env names them; the assignment then destroys the old object,
    // which kills its process.
    visiond_ = std::make_unique<Visiond>(root.dir(), std::move(args), std::move(env));
    visiond_->start();
    // The port accepts a moment before the routes are registered: wait for
    // a route's answer, not just the connection.
    bool up = visiond_->wait_listening(std::chrono::milliseconds(30000)) &&
              wait_until([&] { return http_request(anonymous("/api/json")).status == 200; },
                         std::chrono::milliseconds(30000), std::chrono::milliseconds(50));
    // Each wait has its own 30 s, so a failed start can take a minute, times the slowdown factor.
    if (!up) throw std::runtime_error("visiond does not answer on its port:\n" + visiond_->err());
}

HttpRequest WebBoard::anonymous(const std::string &path) const {
    HttpRequest r;
    r.url = visiond_->base_url() + path;
    r.host = visiond_->link_address();
    return r;
}

HttpRequest WebBoard::request(const std::string &path) const {
    HttpRequest r = anonymous(path);
    r.user = kWebUser;
    r.password = password;
    return r;
}

HttpResponse WebBoard::post(const std::string &path, const std::string &body) const {
    HttpRequest r = request(path);
    r.method = "POST";
    r.body = body;
    return http_request(r);
}

void WebBoard::set_secret(const std::string &value) {
    root.give_secret(value);
    secret = value;
    // Requests must log in with the secret from now on, as it replaces the default password.
    password = value;
}

void start_with_demo_detector(WebBoard &board, std::map<std::string, std::string> env) {
    board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
    board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
    board.start(env, {"1"});
    // A failed ASSERT_TRUE returns from this function only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_TRUE(wait_until([&] { return http_request(board.anonymous("/api/jpeg")).status == 200; },
                           scaled(std::chrono::seconds(30))));
}

RawReply raw_request(const WebBoard &board, const std::string &method, const std::string &target,
                     const std::string &extra_headers, const std::string &body) {
    RawReply reply;
    RawConnection c(board.visiond().port());
    if (!c.ok()) return reply;
    // Each line in extra_headers must bring its own CRLF, as the blank line follows directly.
    // Connection: close lets a reply without a length end with the connection.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + board.visiond().link_address() +
                          "\r\nConnection: close\r\n" + extra_headers;
    // An empty POST still declares a length of 0; other methods without a body send no length.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!c.send(request) || !c.read_headers(&reply.head, scaled(std::chrono::milliseconds(30000)))) return reply;
    reply.status = head_status(reply.head);
    std::string length = head_value(reply.head, "Content-Length");
    // A HEAD reply may state a length but carries no body, so reading on would only wait for the
    // time-out.
    if (method == "HEAD") return reply;
    if (!length.empty()) {
        c.read_exact(static_cast<size_t>(std::stoul(length)), &reply.body, scaled(std::chrono::milliseconds(30000)));
        return reply;
    }
    // No length: the body ends with the connection.
    for (std::string byte; c.read_exact(1, &byte, scaled(std::chrono::milliseconds(30000)));) reply.body += byte;
    return reply;
}

void WebBoard::install_tool(const std::string &name, const std::string &script) const {
    std::string rel = "bin/" + name;
    root.write_file(rel, script);
    chmod(root.path(rel).c_str(), 0755);
}

bool is_one_password_line(const std::string &text) {
    const std::string head = "brenvoli:admin:";
    // The head has 15 characters, so the whole text must have 48: 15, 32 digits and the newline. A
    // second line would make it longer. Checking the size first keeps back() and substr in range.
    if (text.size() != head.size() + 33 || text.compare(0, head.size(), head) != 0 || text.back() != '\n')
        return false;
    std::string digest = text.substr(head.size(), 32);
    return digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// For example 404, "Not Found" and "x" give "Error 404: Not Found", a newline, then "x" with no
// newline after it.
std::string web_error_body(int status, const std::string &reason, const std::string &message) {
    return "Error " + std::to_string(status) + ": " + reason + "\n" + message;
}

namespace {

// Shared by the two callbacks below through their user pointer; it must outlive the transfer. sent
// never passes a non-negative limit.
struct PartialBody {
    long long sent = 0;
    long long limit = 0;
    bool half_close = false;
    curl_socket_t socket = CURL_SOCKET_BAD;
};

int note_socket(void *user, curl_socket_t fd, curlsocktype) {
    static_cast<PartialBody *>(user)->socket = fd;
    return CURL_SOCKOPT_OK;
}

size_t give_partial(char *buf, size_t size, size_t n, void *user) {
    auto *p = static_cast<PartialBody *>(user);
    // With a limit of 10 and a larger buffer, the first call hands over 10 bytes and the next
    // finds no room.
    long long room = std::min<long long>(static_cast<long long>(size * n), p->limit - p->sent);
    if (room <= 0) {
        // The client stops sending and waits for the reply.
        if (p->half_close && p->socket != CURL_SOCKET_BAD) shutdown(p->socket, SHUT_WR);
        return 0;
    }
    std::fill(buf, buf + room, 'x');
    p->sent += room;
    return static_cast<size_t>(room);
}

size_t keep_body(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    // Any other count would make libcurl abort the transfer.
    return size * n;
}

}  // namespace

HttpResponse post_incomplete_body(const WebBoard &board, const std::string &path, long long declared,
                                  long long sent, bool expect_continue, bool half_close) {
    HttpRequest base = board.request(path);
    CURL *c = curl_easy_init();
    std::string sink;
    struct curl_slist *hdrs = nullptr;
    hdrs = curl_slist_append(hdrs, ("Host: " + base.host).c_str());
    // "Expect:" with no value removes the header libcurl may add by itself for larger bodies.
    hdrs = curl_slist_append(hdrs, expect_continue ? "Expect: 100-continue" : "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(c, CURLOPT_USERNAME, base.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, base.password.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(std::chrono::milliseconds(60000)).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    // Prime the Digest state on this handle, so the POST carries credentials
    // at once and its body goes out only once.
    std::string prime_url = board.anonymous("/info/version").url;
    curl_easy_setopt(c, CURLOPT_URL, prime_url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // The result is not checked; the reply goes to sink, so it cannot mix with the POST's body.
    curl_easy_perform(c);

    HttpResponse resp;
    PartialBody body;
    body.limit = sent;
    body.half_close = half_close;
    // A connection of its own (the server keeps the priming one open), so
    // the socket is known for the half close.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, note_socket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &body);
    curl_easy_setopt(c, CURLOPT_URL, base.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // This becomes the Content-Length, independent of how much give_partial supplies.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declared));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, give_partial);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    // By default libcurl waits about a second for the go-ahead and then sends the body anyway.
    curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(scaled(std::chrono::milliseconds(60000)).count()));
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    else
        resp.error = curl_easy_strerror(rc);
    // libcurl does not copy the header list, so it is freed only after the last transfer.
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return resp;
}

}  // namespace testing_support
