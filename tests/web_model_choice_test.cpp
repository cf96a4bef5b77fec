// SPDX-License-Identifier: MIT
// The model that runs after a model package upload: the model route names
// the file the next start loads and, asked for the package's model, removes
// the other family's model file and nothing else; "/" leads to the admin page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class WebModelChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
        board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        board.root.write_file("userdata/firmware/uboot.img", "UBOOT");
        board.start();
    }
    void upload(const std::string &name, const std::string &content) {
        HttpResponse r = board.post("/upload/model?name=" + name + "&offset=0", content);
        ASSERT_EQ(r.status, 200) << r.error;
        ASSERT_EQ(r.body, "0");
    }
    nlohmann::json files() {
        HttpResponse r = board.get("/system/model");
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.header("content-type"), "application/json");
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    HttpResponse use(const std::string &query) { return board.post("/system/model" + query, ""); }
    bool has(const std::string &rel) { return board.root.exists(rel); }
    WebBoard board;
};

TEST_F(WebModelChoice, ClassifierPackageOverADetectorRunsTheClassifier) {
    EXPECT_EQ(files(), nlohmann::json::parse(
                           R"({"next":"yolov5.rknn","yolov5":true,"mobilenet":false,"labels":true})"));
    ASSERT_EQ(board.get("/program/start").body, "0");  // the detector runs while the package arrives

    const std::string labels = "red\ngreen\nblue\nyellow\nmagenta\ncyan\n";
    upload("mobilenet.rknn", demo_file("mobilenet.rknn"));
    upload("labels.txt", labels);
    EXPECT_EQ(files()["next"], "yolov5.rknn");  // the upload alone would change nothing

    HttpResponse r = use("?use=mobilenet.rknn");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0");
    EXPECT_EQ(files(), nlohmann::json::parse(
                           R"({"next":"mobilenet.rknn","yolov5":false,"mobilenet":true,"labels":true})"));
    // Nothing else goes: the package's labels, the firmware image, the password.
    EXPECT_EQ(board.root.read_file("userdata/model/labels.txt"), labels);
    EXPECT_EQ(board.root.read_file("userdata/firmware/uboot.img"), "UBOOT");
    EXPECT_TRUE(has("userdata/password"));

    ASSERT_EQ(board.get("/program/start").body, "0");
    std::string model;
    EXPECT_TRUE(wait_until(
        [&] {
            auto doc = nlohmann::json::parse(board.get("/api/result").body, nullptr, false);
            model = doc.is_object() && doc["model"].is_string() ? doc["model"].get<std::string>() : "";
            return doc.is_object() && doc["state"] == "running" && doc["frame"].get<long>() > 0;
        },
        30s));
    EXPECT_EQ(model, "classifier");
}

TEST_F(WebModelChoice, RefusalsRemoveNothing) {
    struct Case {
        const char *query;
        long status;
    } cases[] = {
        {"", 400},                            // no choice
        {"?use=", 400},                       // an empty one
        {"?use=labels.txt", 400},             // not a model
        {"?use=..%2Fpassword", 400},          // not a model either
        {"?use=mobilenet.rknn", 409},         // not on the board: would leave it without a model
    };
    for (const Case &c : cases) {
        HttpResponse r = use(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_TRUE(has("userdata/model/yolov5.rknn")) << c.query;
        EXPECT_TRUE(has("userdata/model/labels.txt")) << c.query;
    }
    EXPECT_EQ(use("?use=yolov5.rknn").body, "0");  // already the one: nothing to remove
    EXPECT_TRUE(has("userdata/model/yolov5.rknn"));

    // The route is a guarded one: no login, no change.
    HttpRequest anon = board.anonymous("/system/model?use=yolov5.rknn");
    anon.method = "POST";
    anon.send_body = true;
    EXPECT_EQ(http_request(anon).status, 401);
    HttpRequest other_site = board.request("/system/model?use=yolov5.rknn");
    other_site.method = "POST";
    other_site.send_body = true;
    other_site.headers["Origin"] = "http://evil.example";
    EXPECT_EQ(http_request(other_site).status, 403);
    HttpRequest put = board.request("/system/model");
    put.method = "PUT";
    put.send_body = true;
    EXPECT_EQ(http_request(put).status, 405);
}

TEST_F(WebModelChoice, RootLeadsToTheAdminPage) {
    HttpResponse r = http_request(board.anonymous("/"));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/admin/index.html");
    HttpRequest wrong = board.anonymous("/");
    wrong.host = "localhost:1";
    EXPECT_EQ(http_request(wrong).status, 401);
    EXPECT_EQ(http_request(board.anonymous("/index.html")).status, 404);
}

}  // namespace
