// SPDX-License-Identifier: MIT
// The web interface under attack and power cuts: exact routes, the password
// file's atomic writes, replayed Digest credentials, password guessing,
// cross-site requests, concurrent uploads of one file, stale results, log
// lines from request values, and a taken port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "civetweb.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

bool accepted(const WebBoard &board, const std::string &password) {
    HttpRequest r = board.request("/info/version");
    r.password = password;
    return http_request(r).status == 200;
}

// ---- exact routes

TEST(WebExactRoutes, UrisThatOnlyStartWithARouteAreNotFoundAndChangeNothing) {
    WebBoard board;
    board.root.write_file("userdata/model/labels.txt", "person\n");
    board.start();
    const std::string password_file = board.root.read_file("userdata/password");
    const std::vector<std::string> uris = {
        "/system/erase.html", "/system/eraseX", "/system/erase/", "/system/erase/x", "/SYSTEM/ERASE",
        "/System/Erase", "/system/clean.x", "/system/clean/", "/system/chpasswdX", "/info/versionX",
        "/info/version/", "/program/startX", "/program/stop/now", "/upload/model/x?name=a&offset=0",
        "/upload/modelX?name=a&offset=0", "/admin/index.html/", "/admin/index.htmlx", "/api/jsonx",
        "/api/jpeg/"};
    for (const std::string &uri : uris) {
        SCOPED_TRACE(uri);
        HttpRequest r = board.request(uri);
        r.method = "POST";
        r.body = "password=taken";
        HttpResponse resp = http_request(r);
        EXPECT_EQ(resp.status, 404);
        EXPECT_EQ(resp.body, web_error_body(404, "Not Found", "Not Found"));
    }
    EXPECT_EQ(board.root.read_file("userdata/model/labels.txt"), "person\n");
    EXPECT_FALSE(board.root.exists("userdata/model/a"));
    EXPECT_EQ(board.root.read_file("userdata/password"), password_file);
    EXPECT_EQ(board.get("/program/status").body, "0");
    // The routes themselves still answer.
    EXPECT_EQ(board.get("/info/version").body, "n1.1.3");
    EXPECT_EQ(http_request(board.anonymous("/api/json")).body, "-1");
}

// ---- the password file

// The default password's line, written before a start with a write fault,
// so that the start itself writes nothing.
std::string default_password_line() {
    char ha1[33];
    mg_md5(ha1, "brenvoli:admin:", kWebDefaultPassword, nullptr);
    return std::string("brenvoli:admin:") + ha1 + "\n";
}

// True when a temporary file of a password write is left in the user data folder.
bool temp_file_left(const WebBoard &board) {
    return run_shell("ls -A " + board.root.path("userdata") + " | grep -q '^\\.password\\.'") == 0;
}

// A write that fails at any step (a full disk, a failing sync or rename)
// answers -1 and leaves the old file byte for byte, also after a restart.
TEST(WebPasswordFaults, FailedWriteAnswersMinusOneAndKeepsTheOldFile) {
    for (const char *step : {"create", "write", "sync", "rename"}) {
        SCOPED_TRACE(step);
        WebBoard b;
        b.root.write_file("userdata/password", "other:admin:" + std::string(32, 'e') + "\n" + default_password_line());
        b.start({{"VISIOND_PASSWORD_FAULT", std::string(step) + "=fail"}});
        const std::string before = b.root.read_file("userdata/password");
        HttpResponse r = b.post("/system/chpasswd", "password=newpass1");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "-1");
        EXPECT_EQ(b.root.read_file("userdata/password"), before);
        EXPECT_TRUE(accepted(b, kWebDefaultPassword));
        EXPECT_FALSE(accepted(b, "newpass1"));
        EXPECT_TRUE(b.visiond().wait_err("password file write fail!", 10000ms));
        EXPECT_FALSE(temp_file_left(b));
        b.visiond().kill_now();
        b.start();
        EXPECT_TRUE(accepted(b, kWebDefaultPassword));
    }
}

// The process killed at each step of a password write, as by a power cut:
// the file is always the old or the new one, never missing or empty, and
// the next start lets in exactly the password that the file holds.
TEST(WebPasswordFaults, KillAtEveryStepLeavesTheOldOrTheNewFile) {
    const std::vector<std::pair<std::string, bool>> steps = {
        {"create", false}, {"write", false}, {"sync", false}, {"rename", false}, {"dirsync", true}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.first);
        WebBoard b;
        b.root.write_file("userdata/password", default_password_line());
        b.start({{"VISIOND_PASSWORD_FAULT", step.first + "=kill"}});
        const std::string before = b.root.read_file("userdata/password");
        HttpResponse r = b.post("/system/chpasswd", "password=afterkill");
        EXPECT_EQ(r.status, 0);  // no reply: the process is gone
        EXPECT_EQ(b.visiond().wait_exit(10000ms), -1000 - SIGKILL);
        std::string after = b.root.read_file("userdata/password");
        EXPECT_TRUE(is_one_password_line(after)) << after;
        EXPECT_EQ(after == before, !step.second);
        b.start();
        const std::string good = step.second ? "afterkill" : kWebDefaultPassword;
        const std::string bad = step.second ? kWebDefaultPassword : "afterkill";
        EXPECT_TRUE(accepted(b, good));
        EXPECT_FALSE(accepted(b, bad));
        EXPECT_EQ(b.root.read_file("userdata/password"), after);  // not taken for damaged
        EXPECT_FALSE(temp_file_left(b));
    }
}

// ---- Digest replays

// A Digest Authorization header for user brenvoli, computed here.
std::string digest_header(const std::string &password, const std::string &method, const std::string &uri,
                          const std::string &nonce, unsigned nc) {
    char ha1[33], ha2[33], response[33], ncs[9];
    std::snprintf(ncs, sizeof ncs, "%08x", nc);
    mg_md5(ha1, "brenvoli:admin:", password.c_str(), nullptr);
    mg_md5(ha2, method.c_str(), ":", uri.c_str(), nullptr);
    mg_md5(response, ha1, ":", nonce.c_str(), ":", ncs, ":", "c0ffee", ":", "auth", ":", ha2, nullptr);
    return "Digest username=\"brenvoli\", realm=\"admin\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", nc=" + ncs + ", cnonce=\"c0ffee\", qop=auth, response=\"" + response + "\"";
}

std::string challenge_nonce(const HttpResponse &r) {
    std::string c = r.header("www-authenticate");
    size_t at = c.find("nonce=\"");
    if (at == std::string::npos) return "";
    return c.substr(at + 7, c.find('"', at + 7) - at - 7);
}

class WebReplay : public ::testing::Test {
  protected:
    void SetUp() override { board.root.write_file("userdata/model/labels.txt", "person\n"); }
    void start(const std::string &nonce_lifetime_s = "300") {
        board.start({{"VISIOND_NONCE_LIFETIME", nonce_lifetime_s}});
    }
    // The request with a given Authorization header and no credentials of curl's.
    HttpResponse with_header(const std::string &path, const std::string &auth, const std::string &method = "GET",
                             const std::string &body = "") {
        HttpRequest r = board.anonymous(path);
        r.headers["Authorization"] = auth;
        r.method = method;
        r.body = body;
        return http_request(r);
    }
    std::string fresh_nonce() { return challenge_nonce(http_request(board.anonymous("/info/version"))); }
    WebBoard board;
};

TEST_F(WebReplay, CapturedHeaderRunsNoOtherRouteAndNotTwice) {
    start();
    HttpResponse status = board.get("/program/status");
    ASSERT_EQ(status.status, 200);
    const std::string captured = status.sent_authorization;
    ASSERT_EQ(captured.rfind("Digest ", 0), 0u) << captured;
    // On another route the header names the wrong uri.
    for (const char *route : {"/system/clean", "/program/start", "/info/version"}) {
        SCOPED_TRACE(route);
        HttpResponse r = with_header(route, captured);
        EXPECT_EQ(r.status, 401);
        EXPECT_FALSE(challenge_nonce(r).empty());
    }
    EXPECT_EQ(board.root.read_file("userdata/model/labels.txt"), "person\n");
    // On its own route its nonce count was used already.
    EXPECT_EQ(with_header("/program/status", captured).status, 401);

    // An upload's header does not change the password with another body.
    HttpResponse upload = board.post("/upload/model?name=u.bin&offset=0", "DATA");
    ASSERT_EQ(upload.body, "0");
    const std::string before = board.root.read_file("userdata/password");
    HttpResponse r = with_header("/system/chpasswd", upload.sent_authorization, "POST", "password=attacker");
    EXPECT_EQ(r.status, 401);
    HttpResponse again = with_header("/upload/model?name=u.bin&offset=0", upload.sent_authorization, "POST", "EVIL");
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(board.root.read_file("userdata/model/u.bin"), "DATA");
    EXPECT_EQ(board.root.read_file("userdata/password"), before);
    EXPECT_TRUE(accepted(board, kWebDefaultPassword));
}

TEST_F(WebReplay, EachCountOnceAlsoOutOfOrder) {
    start();
    const std::string nonce = fresh_nonce();
    ASSERT_FALSE(nonce.empty());
    auto get = [&](unsigned nc) {
        return with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version", nonce, nc)).status;
    };
    // Parallel requests of a browser can arrive in any order.
    EXPECT_EQ(get(3), 200);
    EXPECT_EQ(get(1), 200);
    EXPECT_EQ(get(2), 200);
    EXPECT_EQ(get(2), 401);
    EXPECT_EQ(get(3), 401);
    EXPECT_EQ(get(200), 200);
    EXPECT_EQ(get(4), 401);  // far below the highest count: outside the window
    EXPECT_EQ(get(199), 200);
    // Another path of the same request, and a uri with another query, are refused.
    EXPECT_EQ(with_header("/info/version?x=1", digest_header(kWebDefaultPassword, "GET", "/info/version", nonce, 300))
                  .status,
              401);
    EXPECT_EQ(with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version?x=1", nonce, 301))
                  .status,
              401);
}

// A nonce in use longer than its lifetime (3 s here, in place of 5 minutes) gets a fresh challenge
// with stale=true, and a client that keeps its Digest state (curl) goes on
// with the same password, unasked.
TEST_F(WebReplay, OldNonceIsStaleAndCurlCarriesOn) {
    start("3");
    CURL *c = curl_easy_init();
    std::string sink;
    struct curl_slist *hdrs = curl_slist_append(nullptr, ("Host: " + board.visiond().link_address()).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(30000ms).count()));
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(c, CURLOPT_USERNAME, kWebUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, kWebDefaultPassword);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
    const std::string url = board.visiond().base_url() + "/info/version";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    auto perform = [&] {
        long code = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        return code;
    };
    EXPECT_EQ(perform(), 200);

    const std::string nonce = fresh_nonce();
    unsigned nc = 1;
    HttpResponse first =
        with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version", nonce, nc++));
    ASSERT_EQ(first.status, 200);
    HttpResponse stale;
    EXPECT_TRUE(wait_until(
        [&] {
            stale = with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version", nonce, nc++));
            return stale.status != 200;
        },
        60000ms, 250ms));
    EXPECT_EQ(stale.status, 401);
    EXPECT_NE(stale.header("www-authenticate").find("stale=true"), std::string::npos) << stale.header("www-authenticate");
    EXPECT_NE(stale.header("www-authenticate").find("realm=\"admin\""), std::string::npos);
    const std::string renewed = challenge_nonce(stale);
    EXPECT_FALSE(renewed.empty());
    EXPECT_NE(renewed, nonce);
    EXPECT_EQ(with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version", renewed, 1)).status,
              200);

    // curl's nonce is older than the lifetime by now too.
    EXPECT_EQ(perform(), 200);
    EXPECT_EQ(perform(), 200);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
}

// ---- password guessing

TEST(WebGuessing, RepeatedFailuresLockOutTheAddressOnly) {
    WebBoard board;
    board.start();
    auto attempt = [&](const std::string &password, const std::string &from) {
        HttpRequest r = board.request("/info/version");
        r.password = password;
        r.source_address = from;
        return http_request(r);
    };
    int refused = 0, challenged = 0;
    for (int i = 0; i < 30; ++i) {
        HttpResponse r = attempt("guess" + std::to_string(i), "127.0.0.1");
        if (r.status == 429) ++refused;
        if (r.status == 401) ++challenged;
    }
    EXPECT_LE(challenged, 12);  // a few tries, then the lock-out
    EXPECT_GE(refused, 18);
    // The right password does not help while locked: it is not even checked.
    HttpResponse locked = attempt(kWebDefaultPassword, "127.0.0.1");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body.rfind("Error 429: Too Many Requests\n", 0), 0u) << locked.body;
    // Another address logs in at once.
    EXPECT_EQ(attempt(kWebDefaultPassword, "127.0.0.2").status, 200);
    EXPECT_TRUE(board.visiond().wait_err("login locked out", 10000ms));
    EXPECT_NE(board.visiond().err().find("127.0.0.1"), std::string::npos);
    // Once the lock-out has passed, a success resets the count.
    EXPECT_TRUE(wait_until([&] { return attempt(kWebDefaultPassword, "127.0.0.1").status == 200; }, 60000ms, 250ms));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("again" + std::to_string(i), "127.0.0.1").status, 401);
    EXPECT_EQ(attempt(kWebDefaultPassword, "127.0.0.1").status, 200);
}

// ---- cross-site requests

TEST(WebCrossSite, StateChangingRoutesRefuseCrossSiteRequests) {
    WebBoard board;
    board.root.write_file("userdata/model/labels.txt", "person\n");
    board.start();
    const std::string own = "http://" + board.visiond().link_address();
    const std::string password_file = board.root.read_file("userdata/password");
    const std::vector<std::map<std::string, std::string>> cross = {
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Origin", "http://evil.example"}},
        {{"Origin", "null"}},
        {{"Origin", own + ".evil.example"}},
        {{"Sec-Fetch-Site", "cross-site"}, {"Origin", own}},
        // Another port of the same host is the same site, not the same origin.
        {{"Sec-Fetch-Site", "same-site"}},
        {{"Origin", "http://127.0.0.1:1"}},
        {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:1"}},
        {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:" + std::to_string(board.visiond().port())}},
    };
    const std::vector<std::string> routes = {"/system/erase", "/system/clean", "/system/chpasswd",
                                             "/system/upgrade", "/system/reboot", "/program/start",
                                             "/program/stop", "/upload/model?name=x.bin&offset=0",
                                             "/upload/firmware?name=x.img&offset=0"};
    for (const auto &headers : cross) {
        for (const std::string &route : routes) {
            SCOPED_TRACE(route + " " + headers.begin()->first + ": " + headers.begin()->second);
            HttpRequest r = route == "/system/erase" ? board.anonymous(route) : board.request(route);
            r.headers = headers;
            r.method = "POST";
            r.body = "password=forged";
            HttpResponse resp = http_request(r);
            EXPECT_EQ(resp.status, 403);
            EXPECT_EQ(resp.body, web_error_body(403, "Forbidden", "Cross-site request refused"));
        }
    }
    EXPECT_EQ(board.root.read_file("userdata/model/labels.txt"), "person\n");
    EXPECT_FALSE(board.root.exists("userdata/model/x.bin"));
    EXPECT_EQ(board.root.read_file("userdata/password"), password_file);
    EXPECT_TRUE(board.visiond().running());

    // Reading routes and pages answer cross-site requests as before.
    for (const char *route : {"/program/status", "/info/version", "/info/cpuid"}) {
        HttpRequest r = board.request(route);
        r.headers = cross[0];
        r.headers["Origin"] = "http://evil.example";
        EXPECT_EQ(http_request(r).status, 200) << route;
    }
    HttpRequest page = board.anonymous("/admin/index.html");
    page.headers = cross[0];
    EXPECT_EQ(http_request(page).status, 200);

    // The board's own page (same origin) and clients without the headers work.
    HttpRequest same = board.request("/upload/model?name=same.bin&offset=0");
    same.headers = {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}};
    same.method = "POST";
    same.body = "SAME";
    EXPECT_EQ(http_request(same).body, "0");
    EXPECT_EQ(board.post("/upload/model?name=plain.bin&offset=0", "PLAIN").body, "0");
    HttpRequest erase = board.anonymous("/system/erase");
    erase.method = "POST";
    erase.headers = {{"Sec-Fetch-Site", "none"}};  // a form the user filled in by hand
    EXPECT_EQ(http_request(erase).body, "0");
    EXPECT_FALSE(board.root.exists("userdata/model/labels.txt"));
}

// ---- takeover through erase

class WebTakeover : public ::testing::Test {
  protected:
    void SetUp() override {
        board.set_secret(kSecret);
        board.root.write_file("userdata/model/labels.txt", "person\n");
        board.start();
    }
    bool erased() { return !board.root.exists("userdata/model/labels.txt"); }
    static constexpr const char *kSecret = "K7Q2-M9XD-4TPA";
    WebBoard board;
};

// Without the password, the board's reset code is the only way to erase;
// the erase brings back the board's own default, never a universal one.
TEST_F(WebTakeover, EraseWantsTheResetCodeAndRestoresTheBoardsOwnDefault) {
    EXPECT_FALSE(accepted(board, "845271"));  // no universal default on a board with a secret
    EXPECT_TRUE(accepted(board, kSecret));
    ASSERT_EQ(board.post("/system/chpasswd", "password=owner-pw").body, "0");
    const std::string owners_file = board.root.read_file("userdata/password");

    // The attacker's tries: no code, an empty one, wrong ones, a GET as before.
    struct attempt_t {
        std::string method, body;
        int status;
    };
    const std::vector<attempt_t> attempts = {
        {"POST", "", 400}, {"POST", "code=", 400}, {"POST", "other=1", 400},
        {"POST", "code=845271", 403}, {"POST", std::string("code=") + kSecret + "x", 403},
        {"POST", "code=k7q2-m9xd-4tpa", 403}, {"GET", "", 405}};
    for (const attempt_t &a : attempts) {
        SCOPED_TRACE(a.method + " [" + a.body + "]");
        HttpRequest r = board.anonymous("/system/erase");
        r.method = a.method;
        r.body = a.body;
        r.send_body = !a.body.empty();
        HttpResponse resp = http_request(r);
        EXPECT_EQ(resp.status, a.status) << resp.body;
        EXPECT_NE(resp.body, "0");
    }
    EXPECT_FALSE(erased());
    EXPECT_EQ(board.root.read_file("userdata/password"), owners_file);
    EXPECT_FALSE(accepted(board, kSecret));
    EXPECT_FALSE(accepted(board, "845271"));

    // The owner with the code from the label.
    HttpRequest r = board.anonymous("/system/erase");
    r.method = "POST";
    r.body = std::string("code=") + kSecret;
    HttpResponse resp = http_request(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "0");
    EXPECT_TRUE(erased());
    EXPECT_TRUE(accepted(board, kSecret));
    EXPECT_FALSE(accepted(board, "owner-pw"));
    EXPECT_FALSE(accepted(board, "845271"));
    EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
}

// Guessing the reset code is limited as password guessing is.
TEST_F(WebTakeover, ResetCodeGuessesAreLimited) {
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        HttpRequest r = board.anonymous("/system/erase");
        r.method = "POST";
        r.body = "code=guess" + std::to_string(i);
        long status = http_request(r).status;
        EXPECT_TRUE(status == 403 || status == 429) << status;
        if (status == 429) ++refused;
    }
    EXPECT_GE(refused, 8);
    EXPECT_FALSE(erased());
}

// A board made without a secret keeps the old behaviour, and says so.
TEST(WebNoSecret, EraseNeedsNoCodeAndTheStartSaysItIsInsecure) {
    WebBoard board;
    board.root.write_file("userdata/model/labels.txt", "person\n");
    board.start();
    EXPECT_TRUE(board.visiond().wait_err("insecure", 10000ms)) << board.visiond().err();
    EXPECT_EQ(board.get("/info/board-secret").body, "0");
    HttpRequest r = board.anonymous("/system/erase");
    r.method = "POST";
    HttpResponse resp = http_request(r);
    EXPECT_EQ(resp.body, "0");
    EXPECT_FALSE(board.root.exists("userdata/model/labels.txt"));
    EXPECT_TRUE(accepted(board, kWebDefaultPassword));
}

TEST_F(WebTakeover, AdminPageCanTellTheBoardHasASecret) {
    EXPECT_EQ(board.get("/info/board-secret").body, "1");
    EXPECT_EQ(board.visiond().err().find("insecure"), std::string::npos);
}

// ---- replays once the nonce table has turned over, and replays as guesses

// A login of its own: a challenge, then the answer to it.
long fresh_login(const WebBoard &board, const std::string &from = "") {
    HttpRequest r = board.request("/info/version");
    r.source_address = from;
    return http_request(r).status;
}

TEST_F(WebReplay, CapturedPasswordChangeIsRefusedAfterTheTableTurnsOver) {
    start();
    HttpResponse change = board.post("/system/chpasswd", "password=845271");  // the owner sets it again
    ASSERT_EQ(change.body, "0");
    const std::string captured = change.sent_authorization;
    const std::string before = board.root.read_file("userdata/password");
    // 1025 ordinary logins, each with a nonce of its own, as pollers that log in afresh make them.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1025; ++i) ASSERT_EQ(fresh_login(board), 200) << i;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("1025 logins in %.2f s\n", seconds);
    HttpResponse replay = with_header("/system/chpasswd", captured, "POST", "password=attacker");
    EXPECT_EQ(replay.status, 401);
    EXPECT_NE(replay.body, "0");
    EXPECT_NE(replay.header("www-authenticate").find("stale=true"), std::string::npos)
        << replay.header("www-authenticate");
    EXPECT_EQ(board.root.read_file("userdata/password"), before);
    EXPECT_FALSE(accepted(board, "attacker"));
    EXPECT_TRUE(accepted(board, kWebDefaultPassword));
}

// A nonce the board never issued (or issued before its restart) is not taken.
TEST_F(WebReplay, ForgedOrOldNonceIsStale) {
    start();
    for (const std::string &nonce : {std::string("1"), std::string("12345678901234567890"), fresh_nonce() + "1"}) {
        SCOPED_TRACE(nonce);
        HttpResponse r =
            with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version", nonce, 1));
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.header("www-authenticate").find("stale=true"), std::string::npos);
    }
    const std::string old = fresh_nonce();
    board.visiond().kill_now();
    start();
    HttpResponse r = with_header("/info/version", digest_header(kWebDefaultPassword, "GET", "/info/version", old, 1));
    EXPECT_EQ(r.status, 401);
}

TEST_F(WebReplay, ReplaysDoNotLockTheOwnerOut) {
    start();
    HttpResponse status = board.get("/program/status");
    ASSERT_EQ(status.status, 200);
    for (int i = 0; i < 12; ++i) {
        HttpResponse r = with_header("/program/status", status.sent_authorization);
        EXPECT_EQ(r.status, 401) << i;
        EXPECT_FALSE(challenge_nonce(r).empty()) << i;  // a fresh challenge, not a lock-out
    }
    EXPECT_EQ(fresh_login(board), 200);
    EXPECT_EQ(board.visiond().err().find("login locked out"), std::string::npos);
}

// ---- guessing from many addresses

TEST(WebGuessing, BoardWideLimitOverManyAddressesAndTheOwnerStillLogsIn) {
    WebBoard board;
    board.start();
    ASSERT_EQ(fresh_login(board, "127.0.0.1"), 200);  // the owner's address has logged in before
    std::atomic<int> checked{0}, refused{0}, other{0};
    std::atomic<bool> stop{false};
    constexpr int kAddresses = 300, kThreads = 10;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> guessers;
    for (int t = 0; t < kThreads; ++t)
        guessers.emplace_back([&, t] {
            for (int round = 0; !stop; ++round)
                for (int a = t; a < kAddresses && !stop; a += kThreads) {
                    HttpRequest r = board.request("/info/version");
                    r.password = "guess" + std::to_string(round);
                    r.source_address = "127.0.1." + std::to_string(a % 250 + 1);
                    if (a >= 250) r.source_address = "127.0.2." + std::to_string(a - 249);
                    long s = http_request(r).status;
                    (s == 401 ? checked : s == 429 ? refused : other)++;
                }
        });
    std::this_thread::sleep_for(3s);
    long owner = fresh_login(board, "127.0.0.1");
    std::this_thread::sleep_for(3s);
    stop = true;
    for (std::thread &g : guessers) g.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d guesses checked, %d refused in %.1f s (%.0f checked a minute)\n", checked.load(), refused.load(),
                seconds, checked * 60 / seconds);
    EXPECT_EQ(owner, 200);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(refused.load(), 0);
    // A burst of 20, then 2 a second over all addresses.
    EXPECT_LE(checked.load(), 20 + 2 * seconds + 4);
    EXPECT_EQ(fresh_login(board, "127.0.0.1"), 200);
}

// ---- non-canonical request targets

TEST(WebCanonical, NonCanonicalTargetsAreRefusedBeforeAnyRoute) {
    WebBoard board;
    board.root.write_file("userdata/model/labels.txt", "person\n");
    board.start();
    const std::vector<std::string> targets = {
        "//system/erase", "/system//erase", "/system/./erase", "/system/../system/erase", "/admin/../system/erase",
        "/system/%65rase", "/%73ystem/erase", "/system%2ferase", "/system%2Ferase", "/system/erase%00",
        "/system/erase.", "/system/erase%2e", "/system\\erase", "/system%5cerase", "/system/erase/.",
        "/system/erase/..", "/system/%2e%2e/system/erase", "/system/erase%7E", "/system/erase%zz",
        "/system/erase%4", "/admin/index.html.", "/info/version%2E", "system/erase", "/system/./erase?x=1"};
    for (const std::string &target : targets) {
        for (const char *method : {"GET", "POST"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            RawReply r = raw_request(board, method, target);
            EXPECT_EQ(r.status, 400);
            // A target without its leading "/" CivetWeb refuses itself.
            EXPECT_EQ(r.body, web_error_body(400, "Bad Request",
                                             target[0] == '/' ? "Request target not in canonical form" : "Invalid URI"));
        }
    }
    EXPECT_TRUE(board.root.exists("userdata/model/labels.txt"));
    EXPECT_TRUE(board.visiond().running());
    // Canonical targets reach their routes: encoded bytes that are not
    // unreserved, and any query, are left to the route.
    EXPECT_EQ(raw_request(board, "GET", "/system/erase%3B").status, 404);
    EXPECT_EQ(raw_request(board, "GET", "/admin/index.html?x=%41&y=/./").status, 200);
    EXPECT_EQ(raw_request(board, "GET", "/api/json").status, 200);
    EXPECT_EQ(raw_request(board, "GET", "/").status, 302);  // to the admin page
    EXPECT_TRUE(board.root.exists("userdata/model/labels.txt"));
}

// ---- concurrent uploads of one file

TEST(WebUploadRace, SameNameAtOnceLeavesOneWholeUpload) {
    WebBoard board;
    board.start();
    const std::string a(3 * 1024 * 1024, 'a');
    const std::string b(1024 * 1024 + 17, 'b');
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string reply_a, reply_b;
        std::thread ta([&] { reply_a = board.post("/upload/model?name=race.bin&offset=0", a).body; });
        std::thread tb([&] { reply_b = board.post("/upload/model?name=race.bin&offset=0", b).body; });
        ta.join();
        tb.join();
        EXPECT_EQ(reply_a, "0");
        EXPECT_EQ(reply_b, "0");
        std::string file = board.root.read_file("userdata/model/race.bin");
        EXPECT_TRUE(file == a || file == b) << "a file of " << file.size() << " bytes that is neither upload";
    }
}

// ---- stale results

TEST(WebStaleResult, FailedStartShowsNoEarlierDetections) {
    WebBoard board;
    board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
    board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
    board.start();
    ASSERT_EQ(board.get("/program/start").body, "0");
    ASSERT_TRUE(wait_until([&] { return http_request(board.anonymous("/api/json")).body.rfind("[[", 0) == 0; },
                           60000ms, 100ms));
    ASSERT_EQ(board.get("/program/stop").body, "0");

    // The next run's model is refused by the NPU: the run fails at once.
    nlohmann::json model = nlohmann::json::parse(demo_file("yolov5.rknn"));
    model["faults"]["init"] = -6;
    board.root.write_file("userdata/model/yolov5.rknn", model.dump());
    ASSERT_EQ(board.get("/program/start").body, "0");
    ASSERT_TRUE(wait_until([&] { return board.get("/program/status").body == "-1"; }, 60000ms, 100ms));
    HttpResponse json = http_request(board.anonymous("/api/json"));
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body.find("[["), std::string::npos) << json.body;
}

// ---- log and diagnostic lines

TEST(WebLogLines, RequestValuesCannotWriteLinesOfTheirOwn) {
    WebBoard board;
    board.start();
    HttpResponse r = board.post("/upload/model?name=x%0D%0Aname=forged%0Aoffset=0%1B%5B2J%5C&offset=0", "X");
    EXPECT_EQ(r.body, "0");
    EXPECT_TRUE(board.visiond().wait_out("\nname=x\\x0d\\x0aname=forged\\x0aoffset=0\\x1b[2J\\x5c\n", 10000ms))
        << board.visiond().out();
    std::string out = board.visiond().out();
    EXPECT_EQ(out.find("\nname=forged"), std::string::npos);
    EXPECT_EQ(out.find("\noffset=0\x1b"), std::string::npos);
    // The file itself has the name as sent.
    EXPECT_EQ(board.root.read_file("userdata/model/x\r\nname=forged\noffset=0\x1b[2J\\"), "X");
}

// ---- a taken port

TEST(WebServerStart, TakenPortIsLoggedAndTheServiceRunsOn) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    BoardRoot root;
    Pty pty;
    pty.link_as(root.path("dev/ttyS3"));
    Visiond visiond(root.dir(), {}, {{"VISIOND_HTTP_PORT", std::to_string(port)}});
    visiond.start();
    EXPECT_TRUE(visiond.wait_err("web server start fail! 127.0.0.1:" + std::to_string(port) + ": ", 30000ms))
        << visiond.err();
    std::string err = visiond.err();
    size_t at = err.find("web server start fail!");
    ASSERT_NE(at, std::string::npos);
    std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_GT(line.size(), std::string("web server start fail! 127.0.0.1:" + std::to_string(port) + ": ").size() + 3)
        << line;
    EXPECT_TRUE(visiond.running());
    close(fd);
}

}  // namespace
