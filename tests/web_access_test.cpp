// SPDX-License-Identifier: MIT
// The web server's access control: the Host check, the digest gate, the
// unguarded result routes, the administration pages and the password file
// laid out at start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_board.h"

using namespace testing_support;

namespace {

// Every route behind the Host check (all but /api/json and /api/jpeg).
const std::vector<std::string> kHostCheckedRoutes = {
    "/admin/erase.html", "/admin/index.html", "/admin/style.css", "/admin/untar.js",
    "/upload/model?name=a&offset=0", "/upload/firmware?name=a&offset=0", "/info/version", "/info/cpuid",
    "/program/status", "/program/start", "/program/stop", "/system/upgrade", "/system/reboot",
    "/system/clean", "/system/erase", "/system/chpasswd"};

// Every route behind both guards.
const std::vector<std::string> kDigestRoutes = {
    "/upload/model?name=a&offset=0", "/upload/firmware?name=a&offset=0", "/info/version", "/info/cpuid",
    "/program/status", "/program/start", "/program/stop", "/system/upgrade", "/system/reboot",
    "/system/clean", "/system/chpasswd"};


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
    for (const std::string &route : kHostCheckedRoutes) {
        for (const std::string &host : hosts) {
            HttpRequest r = board.request(route);  // valid credentials do not help
            r.host = host;
            r.method = "POST";
            r.body = "password=abc";
            HttpResponse resp = http_request(r);
            SCOPED_TRACE(route + " Host [" + host + "]");
            EXPECT_EQ(resp.status, 401);
            EXPECT_EQ(resp.body, web_error_body(401, "Unauthorized", "Auth Error"));
            EXPECT_EQ(resp.header("www-authenticate"), "");
        }
    }
    expect_untouched();
    EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
}

TEST_F(WebAccess, GuardedRoutesChallengeForDigestInRealmAdmin) {
    for (const std::string &route : kDigestRoutes) {
        for (const std::string &password : {std::string(), std::string("wrong")}) {
            SCOPED_TRACE(route + " password [" + password + "]");
            HttpRequest r = password.empty() ? board.anonymous(route) : board.request(route);
            r.password = password;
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
        }
        // A good login between the wrong ones keeps the address below the guessing limit.
        ASSERT_EQ(board.get("/info/version").status, 200);
    }
    expect_untouched();
    HttpResponse ok = board.get("/info/version");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "n1.1.3");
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

// A file nobody could log in with (left empty by a failed write, or without
// a valid line for the user) is kept aside, and the default password set.
TEST(WebPasswordFile, DamagedFileIsKeptAsideAndTheDefaultSet) {
    const std::vector<std::string> damaged = {
        "", "someone:admin:0123456789abcdef0123456789abcdef\nnot a line",
        "brenvoli:admin:0123\n", "brenvoli:other:" + std::string(32, 'a') + "\n",
        "brenvoli:admin:" + std::string(32, 'G') + "\n"};
    for (const std::string &content : damaged) {
        SCOPED_TRACE("file [" + content + "]");
        WebBoard board;
        board.root.write_file("userdata/password", content);
        board.start();
        EXPECT_EQ(board.get("/info/version").status, 200);
        EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
        EXPECT_EQ(board.root.read_file("userdata/password.damaged"), content);
        EXPECT_TRUE(board.visiond().wait_err("password file damaged", std::chrono::milliseconds(10000)));
    }
}

}  // namespace
