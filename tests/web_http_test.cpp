// SPDX-License-Identifier: MIT
// The wire as a careful client sees it: HEAD answered with the headers of
// GET and no body, ambiguous request framing refused and closed, requests
// that ask for a close closed at once, connections per client address
// capped with room kept for other addresses, and stream viewers per
// address with a deadline for a viewer that takes no pictures.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_http.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string request(const std::string &method, const std::string &path, const std::string &host,
                    const std::string &extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// True when the server closes the connection with no more bytes.
bool closes_without_more(RawConnection &conn) {
    std::string more;
    return !conn.read_exact(1, &more, scaled(10s)) && !conn.open_on_server();
}

class WebHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        board_ = new WebBoard();
        start_with_demo_detector(*board_);
    }
    static void TearDownTestSuite() {
        delete board_;
        board_ = nullptr;
    }
    int port() { return board_->visiond().port(); }
    std::string host() { return board_->visiond().link_address(); }
    static WebBoard *board_;
};
WebBoard *WebHttp::board_ = nullptr;

// HEAD then GET on one kept-alive connection: the HEAD reply has the GET
// reply's status and headers and no body, so the GET reply that follows
// starts with its status line. A reply that closes its connection sends
// nothing after its head.
TEST_F(WebHttp, HeadSendsTheHeadersOfGetAndNoBody) {
    struct Case {
        const char *path;
        int status;
    };
    const Case cases[] = {
        {"/api/json", 200},        {"/api/result", 200},       {"/api/jpeg", 200},
        {"/api/stream", 200},      {"/admin/index.html", 200}, {"/admin/style.css", 200},
        {"/info/version", 401},    {"/no/such/page", 404},     {"/program/status", 401},
    };
    // The preview answers 404 when no picture comes within its wait
    // (frames come slowly under sanitizers and qemu): such a pair is taken
    // again, within a deadline.
    auto deadline = std::chrono::steady_clock::now();
    size_t deadline_of = std::size(cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.path);
        const std::string path = c.path;
        if (deadline_of != i) {
            deadline_of = i;
            deadline = std::chrono::steady_clock::now() + scaled(60s);
        }
        auto take_again = [&](const std::string &reply_head) {
            if (path != "/api/jpeg" || head_status(reply_head) != 404) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
            --i;
            return true;
        };
        RawConnection conn(port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send(request("HEAD", c.path, host())));
        std::string head;
        ASSERT_TRUE(conn.read_headers(&head, scaled(20s)));
        if (take_again(head)) continue;
        EXPECT_EQ(head_status(head), c.status) << head;
        if (head_value(head, "Connection") == "close") {
            EXPECT_TRUE(closes_without_more(conn)) << head;
            continue;
        }
        ASSERT_TRUE(conn.send(request("GET", c.path, host())));
        std::string get_head, body;
        ASSERT_TRUE(conn.read_reply(&get_head, &body, scaled(20s))) << "after HEAD: " << head;
        if (take_again(get_head)) continue;
        EXPECT_EQ(head_status(get_head), c.status) << get_head;
        EXPECT_EQ(head_value(get_head, "Content-Type"), head_value(head, "Content-Type"));
        EXPECT_FALSE(head_value(head, "Content-Length").empty()) << head;
        if (path != "/api/jpeg" && path != "/api/result" && path != "/api/json") {
            // The same picture or result may not come twice (a frame may
            // come between the two); the rest are fixed.
            EXPECT_EQ(head_value(get_head, "Content-Length"), head_value(head, "Content-Length"));
        }
    }
}

// Python's http.client does this: HEAD then GET of the same path.
TEST_F(WebHttp, HeadThenGetOnOneConnectionKeepsTheRepliesApart) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(request("HEAD", "/api/json", host()) + request("GET", "/api/json", host())));
    std::string head, get_head, body;
    ASSERT_TRUE(conn.read_headers(&head, scaled(10s)));
    ASSERT_TRUE(conn.read_reply(&get_head, &body, scaled(10s)));
    EXPECT_EQ(get_head.rfind("HTTP/1.1 200", 0), 0u) << get_head;
    EXPECT_EQ(std::to_string(body.size()), head_value(head, "Content-Length"));
}

// Framing two readers could take differently: refused with 400 before the
// route runs, and the bytes after it are not read as a second request.
TEST_F(WebHttp, AmbiguousFramingIsRefusedAndClosed) {
    const char *framings[] = {
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
        "Content-Length: 0\r\nContent-Length: 5\r\n",
        "Content-Length: 5\r\nContent-Length: 5\r\n",
        "Content-Length: 0, 5\r\n",
        "Content-Length: +5\r\n",
        "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
    };
    const std::string smuggled = request("GET", "/api/json", host());
    for (const char *framing : framings) {
        SCOPED_TRACE(framing);
        RawConnection conn(port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send(request("POST", "/program/status", host(), framing) + "0\r\n\r\n" + smuggled));
        std::string head, body;
        ASSERT_TRUE(conn.read_reply(&head, &body, scaled(10s)));
        EXPECT_EQ(head_status(head), 400) << head;
        EXPECT_EQ(head_value(head, "Connection"), "close");
        EXPECT_TRUE(closes_without_more(conn));
    }
    // One plain length is still served.
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(request("GET", "/api/json", host(), "Content-Length: 0\r\n")));
    std::string head, body;
    ASSERT_TRUE(conn.read_reply(&head, &body, scaled(10s)));
    EXPECT_EQ(head_status(head), 200);
}

// A simple host client that reads until the server closes: with
// "Connection: close", or as HTTP/1.0, the reply ends with the connection,
// well before the 2 s keep-alive time-out of an idle connection.
TEST_F(WebHttp, CloseAndHttp10AreAnsweredAndClosedAtOnce) {
    const std::string requests[] = {
        request("GET", "/api/json", host(), "Connection: close\r\n"),
        "GET /api/json HTTP/1.0\r\nHost: " + host() + "\r\n\r\n",
    };
    for (const std::string &r : requests) {
        SCOPED_TRACE(r);
        RawConnection conn(port());
        ASSERT_TRUE(conn.send(r));
        std::string head, body;
        ASSERT_TRUE(conn.read_reply(&head, &body, scaled(10s)));
        EXPECT_EQ(head_status(head), 200);
        EXPECT_EQ(head_value(head, "Connection"), "close");
        const auto start = std::chrono::steady_clock::now();
        std::string more;
        EXPECT_FALSE(conn.read_exact(1, &more, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

// A connection the server still holds without having sent anything on it
// (a refused one has the short 503, or the close, waiting).
bool held_silently(RawConnection &conn) {
    char c;
    ssize_t n = recv(conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// One address holds far more connections than the pool has workers, idle
// or sending a request a byte at a time: another address is still
// answered, and the first keeps at most its cap.
TEST(WebConnectionCap, OneAddressCannotHoldThePool) {
    WebBoard board;
    board.start();
    const int port = board.visiond().port();
    constexpr int kHeld = 300;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(held.back()->ok()) << "connection " << i;
        if (i % 2) {
            ASSERT_TRUE(held.back()->send("GET /api/json HTTP/1.1\r\nHo"));
        }
    }
    RawConnection other(port, "127.0.0.3");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.send("GET /api/json HTTP/1.1\r\nHost: anything\r\n\r\n"));
    std::string head, body;
    ASSERT_TRUE(other.read_reply(&head, &body, scaled(5s)));
    EXPECT_EQ(head_status(head), 200);
    int kept = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            kept = 0;
            for (auto &c : held) kept += held_silently(*c);
            return kept <= 16;
        },
        scaled(20s), 200ms));
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 16);
}

// The cap is a setting; a place comes back when a connection closes.
TEST(WebConnectionCap, CapIsASettingAndPlacesComeBack) {
    WebBoard board;
    board.start({{"VISIOND_HTTP_PER_ADDRESS", "3"}});
    const int port = board.visiond().port();
    auto get = [&](RawConnection &c) {
        std::string head, body;
        return c.send("GET /api/json HTTP/1.1\r\nHost: anything\r\n\r\n") && c.read_reply(&head, &body, scaled(10s)) &&
               head_status(head) == 200;
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(port, "127.0.0.4"));
        ASSERT_TRUE(get(*held.back())) << "connection " << i;
    }
    RawConnection fourth(port, "127.0.0.4");
    std::string head;
    ASSERT_TRUE(fourth.read_headers(&head, scaled(10s)));
    EXPECT_EQ(head_status(head), 503);
    EXPECT_FALSE(head_value(head, "Retry-After").empty());

    RawConnection elsewhere(port, "127.0.0.5");
    EXPECT_TRUE(get(elsewhere));
    held.pop_back();
    EXPECT_TRUE(wait_until(
        [&] {
            RawConnection again(port, "127.0.0.4");
            return get(again);
        },
        scaled(10s), 100ms));
}

// The cap holds from the start, before any client's request has been
// served: connections that never send one are counted too. (The server
// learns how to count them from a request to itself, done before it says
// it is on.)
TEST(WebConnectionCap, HoldsFromTheFirstConnection) {
    BoardRoot root;
    Pty pty;
    pty.link_as(root.path("dev/ttyS3"));
    Visiond visiond(root.dir(), {}, {{"VISIOND_HTTP_PER_ADDRESS", "2"}});
    visiond.start();
    ASSERT_TRUE(visiond.wait_err("web server on ", scaled(30s))) << visiond.err();
    std::vector<std::unique_ptr<RawConnection>> held;
    ASSERT_TRUE(wait_until(
        [&] {
            auto c = std::make_unique<RawConnection>(visiond.port(), "127.0.0.6");
            if (!c->ok()) return false;
            held.push_back(std::move(c));
            return true;
        },
        scaled(30s), 50ms))
        << visiond.err();
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawConnection>(visiond.port(), "127.0.0.6"));
        ASSERT_TRUE(held.back()->ok());
    }
    // Workers take the three up in any order: one of them, whichever came
    // last to a worker, is refused; the other two stay open.
    std::vector<int> refused;
    std::string head;
    wait_until(
        [&] {
            for (size_t i = 0; i < held.size(); ++i)
                if (held[i] && held[i]->read_headers(&head, 50ms)) {
                    EXPECT_EQ(head_status(head), 503) << head;
                    refused.push_back(static_cast<int>(i));
                    held[i].reset();
                }
            return !refused.empty();
        },
        scaled(20s), 10ms);
    ASSERT_EQ(refused.size(), 1u) << "of three silent connections from one address, one is refused";
    for (const auto &c : held) {
        if (!c) continue;
        EXPECT_TRUE(c->open_on_server());
        EXPECT_FALSE(c->read_headers(&head, 500ms)) << "a second refusal: " << head;
    }
}

// Many addresses, each under its cap, fill the pool with idle kept-alive
// connections and trickling requests: idle ones are closed to keep workers
// free, and a new address is answered at once.
TEST(WebConnectionCap, IdleConnectionsGoFirstWhenThePoolRunsLow) {
    WebBoard board;
    board.start();
    const int port = board.visiond().port();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int a = 0; a < 20; ++a) {
        const std::string from = "127.0.1." + std::to_string(a + 1);
        for (int i = 0; i < 13; ++i) {
            held.push_back(std::make_unique<RawConnection>(port, from));
            RawConnection &c = *held.back();
            ASSERT_TRUE(c.ok());
            if (i % 2) {
                ASSERT_TRUE(c.send("GET /api/json HTTP/1.1\r\nHo"));
            } else {
                std::string head, body;
                ASSERT_TRUE(c.send("GET /api/json HTTP/1.1\r\nHost: anything\r\n\r\n"));
                ASSERT_TRUE(c.read_reply(&head, &body, scaled(10s))) << from << " " << i;
            }
        }
    }
    RawConnection other(port, "127.0.2.1");
    ASSERT_TRUE(other.send("GET /api/json HTTP/1.1\r\nHost: anything\r\n\r\n"));
    std::string head, body;
    ASSERT_TRUE(other.read_reply(&head, &body, scaled(5s)));
    EXPECT_EQ(head_status(head), 200);
    int closed = 0;
    for (auto &c : held) closed += !c->open_on_server();
    EXPECT_GT(closed, 0);
}

// The server's send queue of the connection from local port `client_port`,
// from the kernel's table (bytes written and not yet taken by the client).
long send_queue_to(int server_port, int client_port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char local[64], remote[64];
    std::getline(f, line);
    while (std::getline(f, line)) {
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %*x %lx:%lx", local, remote, &tx, &rx) != 4) continue;
        std::string l = local, r = remote;
        if (std::strtol(l.substr(l.find(':') + 1).c_str(), nullptr, 16) == server_port &&
            std::strtol(r.substr(r.find(':') + 1).c_str(), nullptr, 16) == client_port)
            return static_cast<long>(tx);
    }
    return -1;
}

int local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

// Viewers from one address beyond their share get 503; a viewer that takes
// no picture loses its place after 10 s, and meanwhile holds only a small
// send buffer.
TEST(WebStreamViewers, PerAddressCapAndADeadlineForViewersThatTakeNothing) {
    WebBoard board;
    start_with_demo_detector(board, {{"VISIOND_STREAM_VIEWERS", "3"}, {"VISIOND_STREAM_PER_ADDRESS", "2"}});
    const int port = board.visiond().port();
    auto open = [&](RawConnection &c) {
        std::string head;
        if (!c.ok() || !c.send("GET /api/stream HTTP/1.1\r\nHost: anything\r\n\r\n")) return 0;
        return c.read_headers(&head, scaled(20s)) ? head_status(head) : 0;
    };
    // Two that never read, with a small receive window.
    RawConnection stalled1(port, "127.0.0.6", 2048), stalled2(port, "127.0.0.6", 2048);
    ASSERT_EQ(open(stalled1), 200);
    ASSERT_EQ(open(stalled2), 200);
    RawConnection third(port, "127.0.0.6");
    EXPECT_EQ(open(third), 503);
    RawConnection elsewhere(port, "127.0.0.7");
    EXPECT_EQ(open(elsewhere), 200);

    const auto start = std::chrono::steady_clock::now();
    // The stalled viewers' writes block with a bounded queue (not megabytes).
    std::this_thread::sleep_for(3s);
    const long queued = send_queue_to(port, local_port(stalled1.fd()));
    EXPECT_GE(queued, 0);
    EXPECT_LT(queued, 512 * 1024);
    // Their places come back about 10 s after their last whole picture: a
    // new viewer from that address then gets the stream.
    EXPECT_TRUE(wait_until(
        [&] {
            RawConnection again(port, "127.0.0.6");
            return open(again) == 200;
        },
        40s, 500ms));
    // 10 s after the last picture the buffers took, and a poll: well before
    // the 20 s and more such a viewer held its place without the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 19s);
}

}  // namespace
