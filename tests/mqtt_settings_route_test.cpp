// SPDX-License-Identifier: MIT
// The MQTT settings route: its guards, refused settings naming the field,
// the settings file (atomic, private, with the password) and the answer
// (never the password), and clean and erase turning the output off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_board.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// Drives the /system/mqtt route of a running board over HTTP and checks the outcome in the reply,
// in userdata/mqtt.json under the board's root and in the program's error output. GoogleTest
// builds a new fixture object for each test and SetUp starts its board, so a test begins with no
// stored settings. Settings go in with a POST and come back through settings() or a plain GET. Two
// tests stop the program and start it again, which makes it read the file afresh.
class MqttRoute : public ::testing::Test {
  protected:
    void SetUp() override { board.start(); }
    // The checks are EXPECT because ASSERT returns without a value, which a function returning
    // json does not allow. A body that is not JSON makes json::parse throw, and that fails the
    // test too.
    json settings() {
        HttpResponse r = board.get("/system/mqtt");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        return json::parse(r.body);
    }
    WebBoard board;
};

TEST_F(MqttRoute, GuardedLikeTheOtherControlRoutes) {
    HttpResponse anon = http_request(board.anonymous("/system/mqtt"));
    EXPECT_EQ(anon.status, 401);
    EXPECT_NE(anon.header("www-authenticate").find("Digest"), std::string::npos);
    // The login stays the board's own and only the host changes, so this 401 comes from the host
    // check.
    HttpRequest wrong_host = board.request("/system/mqtt");
    wrong_host.host = "example.com";
    HttpResponse r = http_request(wrong_host);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, web_error_body(401, "Unauthorized", "Auth Error"));
    HttpRequest put = board.request("/system/mqtt");
    put.method = "PUT";
    put.body = "{}";
    EXPECT_EQ(http_request(put).status, 405);
}

TEST_F(MqttRoute, RefusedSettingsNameTheFieldAndChangeNothing) {
    struct Case {
        std::string body, message;
    };
    // Every message opens with the field at fault. The port rows lie on both sides of the range: 0
    // is below 1 and 70000 above 65535. Rows with control characters go through dump() so that the
    // text is valid JSON and reaches the check of the field. "\xc2\x9b" and "31m" are separate
    // literals because a hex escape takes all hex digits that follow and would swallow the 31.
    // {"enabled": true} fails because a new board has an empty host.
    const std::vector<Case> cases = {
        {"not json", "body: not a JSON object"},
        {"[1,2]", "body: not a JSON object"},
        {R"({"port": 0})", "port: must be a whole number from 1 to 65535"},
        {R"({"port": 70000})", "port: must be a whole number from 1 to 65535"},
        {R"({"port": "1883"})", "port: must be a whole number from 1 to 65535"},
        {R"({"enabled": "yes"})", "enabled: must be true or false"},
        {R"({"enabled": true})", "host: needed when enabled"},
        {R"({"host": "broker; reboot"})", "host: not a host name or address"},
        {R"({"user": 5})", "user: must be a string"},
        {R"({"prefix": "plant/#"})", "prefix: must not hold the wildcards + or #"},
        {R"({"prefix": ""})", "prefix: must not be empty"},
        {R"({"prefix": "/plant"})", "prefix: must not start or end with /"},
        // Control characters (C0, DEL, C1) and the broker's own "$" topics:
        // a log line of their own, terminal escapes, or every publish refused.
        {json{{"prefix", "plant\x1b[2J"}}.dump(), "prefix: must not hold control characters"},
        {json{{"prefix", "plant\nvisiond: fake"}}.dump(), "prefix: must not hold control characters"},
        {json{{"prefix", "plant\x7f"}}.dump(), "prefix: must not hold control characters"},
        {json{{"prefix", "plant\xc2\x85x"}}.dump(), "prefix: must not hold control characters"},
        {json{{"prefix", "plant\xc2\x9b" "31m"}}.dump(), "prefix: must not hold control characters"},
        {R"({"prefix": "$SYS/plant"})", "prefix: must not start with $ (the broker's own topics)"},
        {R"({"discovery_prefix": "$ha"})", "discovery_prefix: must not start with $ (the broker's own topics)"},
        {R"({"discovery_prefix": "ha/+"})", "discovery_prefix: must not hold the wildcards + or #"},
        {json{{"discovery_prefix", "ha\t"}}.dump(), "discovery_prefix: must not hold control characters"},
        {R"({"snapshot": "on"})", "snapshot: must be true or false"},
        {R"({"snapshot_interval": -1})", "snapshot_interval: must be a number from 0 to 86400"},
        {R"({"clear_delay": 0})", "clear_delay: must be a number from 1 to 3600"},
        {R"({"tls": true, "host": "b"})", "ca: needed when tls is on"},
        {R"({"ca": "hello"})", "ca: not a PEM certificate"},
        {R"({"rate": -1})", "rate: must be a number from 0 (no limit) to 1000 (results a second)"},
        {R"({"rate": 5000})", "rate: must be a number from 0 (no limit) to 1000 (results a second)"},
        {R"({"discovery": 1})", "discovery: must be true or false"},
        {R"({"colour": "red"})", "colour: unknown setting"},
    };
    // Kept as raw text, so the comparison after the loop also catches a change in a field that no
    // row mentions.
    const std::string before = board.get("/system/mqtt").body;
    for (const Case &c : cases) {
        HttpResponse r = board.post("/system/mqtt", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, web_error_body(400, "Bad Request", c.message)) << c.body;
    }
    EXPECT_FALSE(board.root.exists("userdata/mqtt.json"));
    EXPECT_EQ(board.get("/system/mqtt").body, before);
    // A POST without a body
    HttpRequest empty = board.request("/system/mqtt");
    empty.method = "POST";
    EXPECT_EQ(http_request(empty).status, 400);
    // 70000 spaces are no JSON object either, so 413 in place of 400 shows that the size is judged
    // before the content.
    EXPECT_EQ(board.post("/system/mqtt", std::string(70000, ' ')).status, 413);
}

TEST_F(MqttRoute, StoredPrivatelyAnsweredWithoutThePasswordAndKeptAcrossRestarts) {
    json defaults = settings();
    EXPECT_EQ(defaults["enabled"], false);
    EXPECT_EQ(defaults["port"], 1883);
    EXPECT_EQ(defaults["prefix"], "visiond");
    EXPECT_EQ(defaults["rate"], 0);
    EXPECT_EQ(defaults["password_set"], false);

    const json wanted = {{"enabled", false}, {"host", "broker.plant.lan"}, {"port", 8883},
                         {"user", "line1"},  {"password", "s3cret-broker"}, {"prefix", "plant/line1"},
                         {"rate", 2.5},      {"discovery", true}};
    ASSERT_EQ(board.post("/system/mqtt", wanted.dump()).body, "0");
    HttpResponse answer = board.get("/system/mqtt");
    // Searches the raw text, so the password is found under whatever key it might appear;
    // contains() below looks at one key alone.
    EXPECT_EQ(answer.body.find("s3cret-broker"), std::string::npos);
    json got = json::parse(answer.body);
    EXPECT_FALSE(got.contains("password"));
    EXPECT_EQ(got["password_set"], true);
    for (const char *k : {"enabled", "host", "port", "user", "prefix", "rate", "discovery"}) EXPECT_EQ(got[k], wanted[k]) << k;

    struct stat st;
    ASSERT_EQ(stat(board.root.path("userdata/mqtt.json").c_str(), &st), 0);
    // The mask drops the file type bits: 0100600 for a regular file becomes 0600, read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(board.root.exists("userdata/mqtt.json.tmp"));
    EXPECT_EQ(json::parse(board.root.read_file("userdata/mqtt.json"))["password"], "s3cret-broker");

    // Fields left out keep their value, the password too.
    ASSERT_EQ(board.post("/system/mqtt", R"({"rate": 4})").body, "0");
    // The file must hold the merge of both posts: rate goes from 2.5 to 4, while host and password
    // come from the first.
    json file = json::parse(board.root.read_file("userdata/mqtt.json"));
    EXPECT_EQ(file["password"], "s3cret-broker");
    EXPECT_EQ(file["rate"], 4);
    EXPECT_EQ(file["host"], "broker.plant.lan");

    // The new process shares no memory with the old one, so the values read below must come from
    // the file under board.root.
    board.visiond().kill_now();
    board.start();
    got = json::parse(board.get("/system/mqtt").body);
    EXPECT_EQ(got["host"], "broker.plant.lan");
    EXPECT_EQ(got["rate"], 4);
    EXPECT_EQ(got["password_set"], true);
    EXPECT_EQ(board.visiond().err().find("s3cret-broker"), std::string::npos);
}

TEST_F(MqttRoute, CleanAndEraseTurnTheOutputOff) {
    for (const char *route : {"/system/clean", "/system/erase"}) {
        SCOPED_TRACE(route);
        // Enabling needs a host, so both are sent. The second round needs this post again, since
        // the first round removed the file.
        ASSERT_EQ(board.post("/system/mqtt", R"({"enabled": true, "host": "127.0.0.1", "port": 1, "password": "x"})")
                      .body,
                  "0");
        // The test starts no broker, so running means that the output is switched on, not that a
        // connection was made.
        EXPECT_EQ(settings()["state"]["running"], true);
        EXPECT_EQ(board.post(route, "").body, "0");
        EXPECT_FALSE(board.root.exists("userdata/mqtt.json"));
        json after = settings();
        EXPECT_EQ(after["enabled"], false);
        EXPECT_EQ(after["host"], "");
        EXPECT_EQ(after["password_set"], false);
        EXPECT_EQ(after["state"]["running"], false);
    }
}

TEST_F(MqttRoute, AnInvalidSettingsFileLeavesTheOutputOffAndSaysWhy) {
    board.visiond().kill_now();
    // Only the port is out of range; one bad field must turn the whole output off, not fall back
    // to a default port. The program is stopped first because it reads the file when it starts.
    board.root.write_file("userdata/mqtt.json", R"({"enabled": true, "host": "b", "port": -3})");
    board.start();
    EXPECT_EQ(settings()["enabled"], false);
    EXPECT_NE(board.visiond().err().find("mqtt: /userdata/mqtt.json: port: must be a whole number from 1 to 65535; "
                                         "publishing is off"),
              std::string::npos)
        << board.visiond().err();
}

}  // namespace
