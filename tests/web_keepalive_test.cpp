// SPDX-License-Identifier: MIT
// Connections: several requests over one kept-alive connection, each
// answered whole (idle and trickling connections of one address:
// web_http_test).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "raw_http.h"
#include "shared_web_board.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Checks connection reuse from both ends of the wire. The first test writes raw requests on one
// RawConnection and reads what the server says in its Connection header; the second leaves Digest
// to libcurl and asks it how many connections each transfer opened.
class WebKeepAlive : public SharedWebBoard<WebKeepAlive> {
  protected:
};

TEST_F(WebKeepAlive, ResultRequestsShareOneConnection) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.ok());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_TRUE(conn.send("GET /api/json HTTP/1.1\r\nHost: anything\r\n\r\n"));
        std::string head, body;
        // The connection stays open, so no close marks the end of a reply; bytes left unread here
        // would run into the head read on the next pass.
        ASSERT_TRUE(conn.read_reply(&head, &body, scaled(10s)));
        EXPECT_EQ(head_status(head), 200);
        EXPECT_EQ(head_value(head, "Content-Type"), "application/json");
        EXPECT_EQ(head_value(head, "Connection"), "keep-alive");
        EXPECT_EQ(body, "-1");
    }
    // Asked to close, the server says so and closes after the reply.
    ASSERT_TRUE(conn.send("GET /api/json HTTP/1.1\r\nHost: anything\r\nConnection: close\r\n\r\n"));
    std::string head, body, more;
    ASSERT_TRUE(conn.read_reply(&head, &body, scaled(10s)));
    EXPECT_EQ(head_value(head, "Connection"), "close");
    EXPECT_EQ(body, "-1");
    // A stray byte after the body would make this read succeed.
    EXPECT_FALSE(conn.read_exact(1, &more, scaled(10s)));
}

// libcurl may hand over one body in several pieces, so each is appended; returning less than size
// * n would abort the transfer.
size_t keep(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// The Digest challenge closes its connection; the requests with
// credentials that follow then share one connection.
TEST_F(WebKeepAlive, GuardedRequestsWithDigestShareOneConnection) {
    // One handle serves all passes, since it holds both the open connection and the Digest state.
    CURL *c = curl_easy_init();
    std::string url = board().anonymous("/info/version").url;
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(c, CURLOPT_USERNAME, kWebUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, kWebDefaultPassword);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(30s).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        // keep only appends, so without this the second pass would compare "n1.1.3n1.1.3".
        body.clear();
        ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
        // Starting at -1 keeps an unfilled count from passing as 0.
        long status = 0, connects = -1;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "n1.1.3");
        // Pass 0 is exempt because it has to connect and be challenged first.
        if (i > 0) {
            EXPECT_EQ(connects, 0) << "a new connection was needed";
        }
    }
    curl_easy_cleanup(c);
}

}  // namespace
