// SPDX-License-Identifier: MIT
// `simboard --demo` (what ./scripts/camera.sh runs) on a board the user has
// already given a model: the demo goes only onto a board without one, so
// the user's upload survives every restart and is the one that runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "http_client.h"
#include "simboard_process.h"
#include "wait.h"

using namespace testing_support;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

HttpResponse upload(const Simboard &board, const std::string &name, const std::string &bytes) {
    HttpRequest r;
    r.url = board.base_url() + "/upload/model?name=" + name + "&offset=0";
    r.host = board.link_address();
    r.user = "brenvoli";
    r.password = board.secret();
    r.method = "POST";
    r.body = bytes;
    return http_request(r);
}

json api_result(const Simboard &board) {
    HttpRequest r;
    r.url = board.base_url() + "/api/result";
    return json::parse(http_request(r).body, nullptr, false);
}

void power_off(Simboard &board) {
    board.signal(SIGINT);
    ASSERT_EQ(board.wait_exit(scaled(milliseconds(30000))), 0) << board.err();
}

TEST(SimboardUserModel, DemoNeverReplacesTheUsersModel) {
    char templ[] = "/tmp/simboard-user-model-XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string root = dir + "/root", model_dir = root + "/userdata/model";

    // A fresh board: the demo goes in.
    {
        Simboard first({"--demo"}, {}, root);
        first.start();
        ASSERT_TRUE(first.wait_up(1, scaled(milliseconds(30000)))) << first.err();
        EXPECT_NE(first.err().find("demo detector and labels installed in " + model_dir), std::string::npos)
            << first.err();
        // The user's own detector (the demo's document, told apart by its
        // spacing) and label list, uploaded as the admin page does.
        const std::string model =
            read_file(std::string(VISIOND_SOURCE_DIR) + "/board/models/yolov5.rknn") + std::string(100, ' ');
        ASSERT_EQ(upload(first, "yolov5.rknn", model).body, "0");
        ASSERT_EQ(upload(first, "labels.txt", "one\ntwo\nthree\nfour\nfive\nsix\n").body, "0");
        power_off(first);
    }
    const std::string model = read_file(model_dir + "/yolov5.rknn");
    ASSERT_EQ(model.substr(model.size() - 100), std::string(100, ' '));

    // camera.sh twice: both times the user's files stay, and run.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("restart " + std::to_string(run + 1));
        Simboard again({"--demo"}, {}, root);
        again.start();
        ASSERT_TRUE(again.wait_up(1, scaled(milliseconds(30000)))) << again.err();
        EXPECT_NE(again.err().find("demo not installed: the board has a model already (" + model_dir +
                                   "/yolov5.rknn), which is kept"),
                  std::string::npos)
            << again.err();
        EXPECT_EQ(again.err().find("demo detector"), std::string::npos) << again.err();
        EXPECT_EQ(read_file(model_dir + "/yolov5.rknn"), model);
        EXPECT_EQ(read_file(model_dir + "/labels.txt"), "one\ntwo\nthree\nfour\nfive\nsix\n");
        // --demo still starts the program at once, with the user's labels.
        json doc;
        EXPECT_TRUE(wait_until(
            [&] {
                doc = api_result(again);
                return doc.contains("detections") && !doc["detections"].empty();
            },
            scaled(milliseconds(30000)), milliseconds(100)))
            << doc;
        if (doc.contains("detections") && !doc["detections"].empty()) {
            const std::string label = doc["detections"][0]["label"];
            EXPECT_NE(std::string("one two three four five six").find(label), std::string::npos) << doc;
        }
        power_off(again);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
