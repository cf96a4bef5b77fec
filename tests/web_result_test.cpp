// SPDX-License-Identifier: MIT
// /api/result over HTTP on the simulated board: the detector's labelled
// boxes and the classifier's labelled scores agree with /api/json, with the
// labels of labels.txt (its number for a class without one); a failed start
// and a failed frame carry the log line's reason; with no program the state
// is "stopped" with no results.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The demo model with `extra` merged into its document (faults, ...).
std::string model_with(const std::string &name, const json &extra) {
    json doc = json::parse(demo_file(name));
    doc.merge_patch(extra);
    return doc.dump();
}

// Still rectangles on black: class, x, y, w, h.
const char *const kScene = R"({"background": [0, 0, 0], "rects": [
    {"class": 0, "x": 100, "y": 80, "w": 120, "h": 90},
    {"class": 2, "x": 380, "y": 260, "w": 150, "h": 110},
    {"class": 3, "x": 420, "y": 40, "w": 80, "h": 60}]})";
// Mostly red, a little green and blue.
const char *const kRedScene = R"({"background": [220, 30, 30], "rects": [
    {"class": 1, "x": 20, "y": 20, "w": 60, "h": 40},
    {"class": 2, "x": 500, "y": 400, "w": 50, "h": 40}]})";

class WebResult : public ::testing::Test {
  protected:
    void start_board(const std::string &scene = kScene) {
        board.root.write_file("scene.json", scene);
        board.start({{"VISIOND_SIM_SCENE", board.root.path("scene.json")}});
    }
    json result() {
        const HttpResponse r = http_request(board.anonymous("/api/result"));
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        return json::parse(r.body, nullptr, false);
    }
    // The first document for which done() holds, or the last one read.
    json result_once(const std::function<bool(const json &)> &done) {
        json doc;
        wait_until(
            [&] {
                doc = result();
                return done(doc);
            },
            scaled(60s), 100ms);
        return doc;
    }
    std::string start_program() { return board.get("/program/start").body; }
    WebBoard board;
};

// What a document's list should say about one raw entry of /api/json.
void expect_scored(const json &item, int cls, int raw, const std::string &label) {
    EXPECT_EQ(item["class"], cls) << item;
    EXPECT_EQ(item["score_raw"], raw) << item;
    EXPECT_NEAR(item["score"].get<double>(), raw / 255.0, 0.005) << item;
    EXPECT_EQ(item["label"], label) << item;
}

struct LabelCase {
    const char *name;
    const char *labels_txt;
    std::vector<std::string> want;  // the label of classes 0..5
};

// The decoder takes its class count from the label list, so every case
// has six lines.
const std::vector<LabelCase> kLabelCases = {
    {"demo labels", nullptr, {"red", "green", "blue", "yellow", "magenta", "cyan"}},
    {"CRLF lines, one of them blank", "red\r\ngreen\r\n\r\nyellow\r\nmagenta\r\ncyan\r\n",
     {"red", "green", "2", "yellow", "magenta", "cyan"}},
    {"quotes and non-UTF-8 bytes", "a \"red\" one\n\\green\nbl\xff" "ue\nd\ne\nf\n",
     {"a \"red\" one", "\\green", "bl\xef\xbf\xbd" "ue", "d", "e", "f"}},
};

TEST_F(WebResult, DetectorLabelsAndBoxesMatchTheJsonRoute) {
    start_board();
    for (const LabelCase &c : kLabelCases) {
        SCOPED_TRACE(c.name);
        board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
        if (c.labels_txt == nullptr)
            board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        else
            board.root.write_file("userdata/model/labels.txt", c.labels_txt);
        ASSERT_EQ(start_program(), "0");

        const auto three = [](const json &d) { return d.contains("detections") && d["detections"].size() == 3; };
        json doc = result_once(three);
        ASSERT_TRUE(three(doc)) << doc;
        EXPECT_EQ(doc["state"], "running");
        EXPECT_EQ(doc["model"], "detector");
        EXPECT_FALSE(doc.contains("scores"));
        EXPECT_FALSE(doc.contains("error")) << doc;
        EXPECT_GE(doc["frame"].get<int>(), 1);
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        EXPECT_NEAR(static_cast<double>(doc["time_ms"].get<int64_t>()), static_cast<double>(now_ms),
                    static_cast<double>(scaled(10s).count()));

        // the scene stands still, so both routes show the same records
        const json raw = json::parse(http_request(board.anonymous("/api/json")).body, nullptr, false);
        ASSERT_TRUE(raw.is_array() && raw.size() == 3) << raw;
        for (size_t i = 0; i < 3; ++i) {
            const json &d = doc["detections"][i];
            const int cls = raw[i][1];
            expect_scored(d, cls, raw[i][0], c.want[cls]);
            EXPECT_EQ(d["box"], json({raw[i][2], raw[i][3], raw[i][4], raw[i][5]})) << d;
        }
        // the frame count goes on rising and the rate is measured
        const int frame = doc["frame"];
        doc = result_once([&](const json &d) { return d["frame"].get<int>() > frame && d["fps"].get<double>() > 0; });
        EXPECT_GT(doc["frame"].get<int>(), frame) << doc;
        EXPECT_GT(doc["fps"].get<double>(), 0) << doc;
        EXPECT_LE(doc["fps"].get<double>(), 1000) << doc;
    }
}

TEST_F(WebResult, ClassifierScoresInClassOrderWithLabels) {
    board.root.write_file("userdata/model/mobilenet.rknn", demo_file("mobilenet.rknn"));
    board.root.write_file("userdata/model/labels.txt", "red\ngreen\nblue\n");
    start_board(kRedScene);
    ASSERT_EQ(start_program(), "0");
    const auto six = [](const json &d) { return d.contains("scores") && d["scores"].size() == 6; };
    const json doc = result_once(six);
    ASSERT_TRUE(six(doc)) << doc;
    EXPECT_EQ(doc["state"], "running");
    EXPECT_EQ(doc["model"], "classifier");
    EXPECT_FALSE(doc.contains("detections"));
    const json raw = json::parse(http_request(board.anonymous("/api/json")).body, nullptr, false);
    ASSERT_TRUE(raw.is_array() && raw.size() == 6) << raw;
    const std::vector<std::string> labels = {"red", "green", "blue", "3", "4", "5"};
    for (int k = 0; k < 6; ++k) expect_scored(doc["scores"][k], k, raw[k], labels[k]);
    EXPECT_GT(doc["scores"][0]["score_raw"].get<int>(), doc["scores"][1]["score_raw"].get<int>());
}

TEST_F(WebResult, NoProgramIsStoppedWithNoResults) {
    start_board();
    json doc = result();
    EXPECT_EQ(doc, json({{"state", "stopped"}, {"model", nullptr}, {"frame", 0}, {"time_ms", nullptr}, {"fps", 0.0}}))
        << doc;
    // like /api/json: no login, any host name
    HttpRequest elsewhere = board.anonymous("/api/result");
    elsewhere.host = "camera.example:8080";
    const HttpResponse r = http_request(elsewhere);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body, nullptr, false), doc);

    // after a run and a stop, the same
    board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
    ASSERT_EQ(start_program(), "0");
    result_once([](const json &d) { return d["frame"].get<int>() > 0; });
    ASSERT_EQ(board.get("/program/stop").body, "0");
    doc = result();
    EXPECT_EQ(doc["state"], "stopped");
    EXPECT_EQ(doc["model"], nullptr);
    EXPECT_EQ(doc["frame"], 0) << doc;
    EXPECT_FALSE(doc.contains("detections")) << doc;
    EXPECT_FALSE(doc.contains("error")) << doc;
}

// A model the runtime refuses, one whose outputs cannot be queried, and a
// run that fails at a frame: the state, and the reason as the log says it.
TEST_F(WebResult, FailuresCarryTheLogLinesReason) {
    struct FailCase {
        const char *name;
        json faults;
        const char *state, *error;
    };
    const std::vector<FailCase> cases = {
        {"refused model", {{"init", -6}}, "failed", "rknn_init fail! ret=-6"},
        {"output query at frame 3", {{"query_output", -1}, {"query_output_at", 3}}, "failed", "rknn_query fail! ret=-1"},
        {"run at frame 3", {{"run", -1}, {"run_at", 3}}, "stopped", "rknn run error -1"},
    };
    start_board();
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        board.root.write_file("userdata/model/yolov5.rknn", model_with("yolov5.rknn", {{"faults", c.faults}}));
        ASSERT_EQ(start_program(), "0");
        const json doc = result_once([](const json &d) { return d["state"] != "running"; });
        EXPECT_EQ(doc["state"], c.state) << doc;
        EXPECT_EQ(doc["model"], "detector") << doc;
        EXPECT_EQ(doc["error"], c.error) << doc;
        EXPECT_FALSE(doc.contains("detections")) << doc;
        EXPECT_NE(board.visiond().err().find(std::string("]:") + c.error + "\n"), std::string::npos)
            << board.visiond().err();
        ASSERT_EQ(board.get("/program/stop").body, "0");
    }
}

}  // namespace
