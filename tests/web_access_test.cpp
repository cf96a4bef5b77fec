// SPDX-License-Identifier: MIT
// The web server's access control: the Host check, the digest gate, the
// unguarded result routes, the administration pages and the password file
// laid out at start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "civetweb.h"
#include "raw_http.h"
#include "web_board.h"
#include "web_routes.h"

using namespace testing_support;

namespace {

// The routes as the server's own table gives them: the access policy.
std::vector<const web_route_t *> routes_where(bool (*pick)(const web_route_t &)) {
    std::vector<const web_route_t *> out;
    for (size_t i = 0; i < kWebRouteCount; ++i)
        if (pick(kWebRoutes[i])) out.push_back(&kWebRoutes[i]);
    return out;
}
bool behind_host(const web_route_t &r) {
    return r.access != web_access::open && r.access != web_access::soap_operation;
}
bool behind_digest(const web_route_t &r) {
    return r.access == web_access::host_digest || r.access == web_access::host_origin_digest;
}
bool behind_origin(const web_route_t &r) {
    return r.access == web_access::host_origin_digest || r.access == web_access::host_origin_reset_code;
}
// A method the route serves, POST first (the one that changes things).
std::string served_method(const web_route_t &r) { return (r.methods & kWebPost) ? "POST" : (r.methods & kWebGet) ? "GET" : "PUT"; }
std::string allow_of(const web_route_t &r) {
    char buf[64];
    return web_allow_text(r.methods, buf, sizeof buf);
}

class WebAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        board.root.write_file("userdata/model/labels.txt", "person\n");
        board.root.write_file("userdata/firmware/uboot.img", "UBOOT");
        board.start();
    }
    // What a route that ran would have changed is still in place.
    void expect_untouched() {
        EXPECT_EQ(board.root.read_file("userdata/model/labels.txt"), "person\n");
        EXPECT_EQ(board.root.read_file("userdata/firmware/uboot.img"), "UBOOT");
        EXPECT_FALSE(board.root.exists("userdata/model/a"));
        EXPECT_TRUE(board.visiond().running());
        EXPECT_EQ(board.visiond().out().find("length="), std::string::npos);
    }
    WebBoard board;
};

TEST_F(WebAccess, HostOtherThanTheLinkAddressIsRefusedWithoutChallenge) {
    std::string link = board.visiond().link_address();
    // (Blanks around a header value are not part of it in HTTP: CivetWeb drops them.)
    const std::vector<std::string> hosts = {link + ":80", "<none>", "localhost:" + std::to_string(board.visiond().port()),
                                            link + "0", link + ".", "172.16.110.1", "127.0.0.1"};
    for (const web_route_t *route : routes_where(behind_host)) {
        for (const std::string &host : hosts) {
            HttpRequest r = board.request(route->uri);  // valid credentials do not help
            r.host = host;
            r.method = served_method(*route);
            r.body = "password=abc";
            r.send_body = true;
            HttpResponse resp = http_request(r);
            SCOPED_TRACE(std::string(route->uri) + " Host [" + host + "]");
            EXPECT_EQ(resp.status, 401);
            EXPECT_EQ(resp.body, web_error_body(401, "Unauthorized", "Auth Error"));
            EXPECT_EQ(resp.header("www-authenticate"), "");
        }
    }
    expect_untouched();
    EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
}

TEST_F(WebAccess, GuardedRoutesChallengeForDigestInRealmAdmin) {
    for (const web_route_t *route : routes_where(behind_digest)) {
        for (const std::string &password : {std::string(), std::string("wrong")}) {
            SCOPED_TRACE(std::string(route->uri) + " password [" + password + "]");
            HttpRequest r = password.empty() ? board.anonymous(route->uri) : board.request(route->uri);
            r.password = password;
            r.method = served_method(*route);
            HttpResponse resp = http_request(r);
            EXPECT_EQ(resp.status, 401);
            EXPECT_EQ(resp.body, "");
            std::string challenge = resp.header("www-authenticate");
            EXPECT_EQ(challenge.rfind("Digest ", 0), 0u) << challenge;
            EXPECT_NE(challenge.find("realm=\"admin\""), std::string::npos) << challenge;
            EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos) << challenge;
            size_t nonce = challenge.find("nonce=\"");
            ASSERT_NE(nonce, std::string::npos) << challenge;
            size_t end = challenge.find('"', nonce + 7);
            ASSERT_NE(end, std::string::npos) << challenge;
            std::string value = challenge.substr(nonce + 7, end - nonce - 7);
            EXPECT_FALSE(value.empty());
            EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << challenge;
            EXPECT_EQ(challenge.find("stale"), std::string::npos) << challenge;
        }
        // A good login between the wrong ones keeps the address below the guessing limit.
        ASSERT_EQ(board.get("/info/version").status, 200);
    }
    expect_untouched();
    HttpResponse ok = board.get("/info/version");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "n1.1.3");
}

// Every method a route does not serve is answered 405 with the methods it
// does serve, before any credentials are asked for and without running it.
TEST_F(WebAccess, MethodsARouteDoesNotServeGet405WithAllow) {
    const std::vector<std::pair<const char *, unsigned>> methods = {
        {"GET", kWebGet}, {"HEAD", kWebHead}, {"POST", kWebPost}, {"PUT", kWebPut}, {"DELETE", 0}, {"PATCH", 0}};
    for (size_t i = 0; i < kWebRouteCount; ++i) {
        const web_route_t &route = kWebRoutes[i];
        for (const auto &m : methods) {
            if (route.methods & m.second) continue;
            SCOPED_TRACE(std::string(m.first) + " " + route.uri);
            RawReply r = raw_request(board, m.first, route.uri, "", m.second == kWebPost ? "password=abc" : "");
            EXPECT_EQ(r.status, 405);
            EXPECT_EQ(head_value(r.head, "Allow"), allow_of(route));
            EXPECT_EQ(head_value(r.head, "WWW-Authenticate"), "");
        }
    }
    expect_untouched();
}

// HEAD goes with GET wherever GET only reads; it needs the same login.
TEST_F(WebAccess, HeadIsServedWhereGetReads) {
    for (size_t i = 0; i < kWebRouteCount; ++i) {
        const web_route_t &route = kWebRoutes[i];
        if (!(route.methods & kWebHead)) continue;
        SCOPED_TRACE(route.uri);
        EXPECT_TRUE(route.methods & kWebGet);
        RawReply r = raw_request(board, "HEAD", route.uri);
        EXPECT_NE(r.status, 405);
        EXPECT_NE(r.status, 0);
        if (behind_digest(route)) {
            EXPECT_EQ(r.status, 401);
            EXPECT_NE(head_value(r.head, "WWW-Authenticate"), "");
        }
    }
}

// The routes that change something refuse a page of another origin, on
// another port of the same host too.
TEST_F(WebAccess, StateChangingRoutesWantTheSameOrigin) {
    const std::string other = "http://127.0.0.1:" + std::to_string(board.visiond().port() + 1);
    for (const web_route_t *route : routes_where(behind_origin)) {
        for (const std::string &headers : {std::string("Sec-Fetch-Site: same-site\r\n"),
                                           "Origin: " + other + "\r\n", std::string("Sec-Fetch-Site: cross-site\r\n")}) {
            SCOPED_TRACE(std::string(route->uri) + " " + headers);
            RawReply r = raw_request(board, served_method(*route), route->uri, headers, "code=x");
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, web_error_body(403, "Forbidden", "Cross-site request refused"));
        }
    }
    expect_untouched();
}

TEST_F(WebAccess, ResultRoutesAnswerAnyHostWithoutCredentials) {
    for (const std::string &host : {std::string("<none>"), std::string("example.com"), board.visiond().link_address()}) {
        SCOPED_TRACE("Host [" + host + "]");
        HttpRequest json = board.anonymous("/api/json");
        json.host = host;
        HttpResponse j = http_request(json);
        EXPECT_EQ(j.status, 200);
        EXPECT_EQ(j.header("content-type"), "application/json");
        EXPECT_EQ(j.body, "-1");  // the program is not running
        EXPECT_EQ(j.header("content-length"), "2");

        HttpRequest jpeg = board.anonymous("/api/jpeg");
        jpeg.host = host;
        HttpResponse p = http_request(jpeg);
        EXPECT_EQ(p.status, 404);  // no picture without the program
        EXPECT_EQ(p.body, web_error_body(404, "Not Found", "Not Found"));
    }
}

TEST_F(WebAccess, AdminPagesNeedTheHostButNoCredentials) {
    const std::vector<std::pair<std::string, std::string>> pages = {{"index.html", "text/html"},
                                                                    {"erase.html", "text/html"},
                                                                    {"style.css", "text/css"},
                                                                    {"untar.js", "application/javascript"}};
    for (const auto &page : pages) {
        SCOPED_TRACE(page.first);
        HttpResponse resp = http_request(board.anonymous("/admin/" + page.first));
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.header("content-type"), page.second);
        std::string file = board.root.read_file("oem/usr/share/admin/" + page.first);
        EXPECT_FALSE(file.empty());
        EXPECT_EQ(resp.body, file);
    }
    board.root.remove("oem/usr/share/admin/style.css");
    HttpResponse missing = http_request(board.anonymous("/admin/style.css"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, web_error_body(404, "Not Found", "Error: File not found"));
}

TEST_F(WebAccess, UrisOutsideTheRouteTableAreNotFound) {
    // ("/" is a route: it leads to the admin page, see web_model_choice_test.)
    for (const char *uri : {"/admin/", "/admin/other.html", "/userdata/password", "/info"}) {
        SCOPED_TRACE(uri);
        HttpResponse resp = board.get(uri);
        EXPECT_EQ(resp.status, 404);
        EXPECT_EQ(resp.body.find("brenvoli"), std::string::npos);
    }
}

TEST(WebPasswordFile, CreatedAtStartWithOneLineForTheDefaultPassword) {
    WebBoard board;
    board.start();
    std::string file = board.root.read_file("userdata/password");
    EXPECT_TRUE(is_one_password_line(file)) << file;
    EXPECT_EQ(file.find(kWebDefaultPassword), std::string::npos);
    EXPECT_EQ(board.get("/info/version").status, 200);
}

TEST(WebPasswordFile, DefaultPasswordIsASetting) {
    WebBoard board;
    board.password = "other-default";
    board.start({{"VISIOND_DEFAULT_PASSWORD", "other-default"}});
    EXPECT_EQ(board.get("/info/version").status, 200);
    HttpRequest r = board.request("/info/version");
    r.password = kWebDefaultPassword;
    EXPECT_EQ(http_request(r).status, 401);
}

TEST(WebPasswordFile, ExistingFileWithTheUsersLineIsLeftByteForByte) {
    WebBoard board;
    // Another user, other text, no final newline: all kept as they are.
    const std::string content =
        "someone:admin:0123456789abcdef0123456789abcdef\nbrenvoli:admin:" + std::string(32, '0') + "\nnot a line";
    board.root.write_file("userdata/password", content);
    board.start();
    EXPECT_EQ(board.get("/info/version").status, 401);  // not the default password's digest
    EXPECT_EQ(board.root.read_file("userdata/password"), content);
    EXPECT_FALSE(board.root.exists("userdata/password.damaged"));
}

// A file without a valid line for the user (empty, other users only, a
// damaged line) is left as it is: the board may have been provisioned so.
// The start says so, and that erase restores the default.
TEST(WebPasswordFile, FileWithoutTheUsersLineIsLeftByteForByte) {
    const std::vector<std::string> files = {
        "", "someone:admin:0123456789abcdef0123456789abcdef\nnot a line",
        "brenvoli:admin:0123\n", "brenvoli:other:" + std::string(32, 'a') + "\n",
        "brenvoli:admin:" + std::string(32, 'G') + "\n"};
    for (const std::string &content : files) {
        SCOPED_TRACE("file [" + content + "]");
        WebBoard board;
        board.root.write_file("userdata/password", content);
        board.start();
        EXPECT_TRUE(board.visiond().wait_err("password file has no valid line for brenvoli", std::chrono::milliseconds(10000)))
            << board.visiond().err();
        EXPECT_NE(board.visiond().err().find("/system/erase restores the default password"), std::string::npos);
        EXPECT_EQ(board.get("/info/version").status, 401);  // the default does not come back by itself
        EXPECT_EQ(board.root.read_file("userdata/password"), content);
        EXPECT_FALSE(board.root.exists("userdata/password.damaged"));
    }
    // Another user of the file logs in with that user's own line.
    WebBoard board;
    char ha1[33];
    mg_md5(ha1, "someone:admin:their-pw", nullptr);
    const std::string content = std::string("someone:admin:") + ha1 + "\n";
    board.root.write_file("userdata/password", content);
    board.start();
    HttpRequest r = board.request("/info/version");
    r.user = "someone";
    r.password = "their-pw";
    EXPECT_EQ(http_request(r).status, 200);
    EXPECT_EQ(board.root.read_file("userdata/password"), content);
}

// A board with its own secret starts with it as the default password; the
// setting of the seed's boards does not override it.
TEST(WebPasswordFile, BoardSecretIsTheDefaultPassword) {
    WebBoard board;
    board.set_secret("Q4T7-ZX2M-9KPB");
    board.start({{"VISIOND_DEFAULT_PASSWORD", "other-default"}});
    EXPECT_EQ(board.get("/info/version").status, 200);
    for (const char *other : {"other-default", "845271"}) {
        HttpRequest r = board.request("/info/version");
        r.password = other;
        EXPECT_EQ(http_request(r).status, 401) << other;
    }
    EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
    EXPECT_EQ(board.root.read_file("userdata/password").find("Q4T7"), std::string::npos);
    EXPECT_TRUE(board.visiond().wait_err("VISIOND_DEFAULT_PASSWORD ignored", std::chrono::milliseconds(10000)));
}

}  // namespace
