// SPDX-License-Identifier: MIT
// The program routes and the result routes while a detector runs: start,
// stop and status number replies, the JSON result and the preview picture,
// and start and stop commands from several clients at once.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_image.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class WebProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        board.start();
    }
    void add_model() { board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn")); }
    std::string call(const std::string &route) {
        HttpResponse r = board.get(route);
        EXPECT_EQ(r.status, 200) << route << " " << r.error;
        EXPECT_EQ(r.header("content-type"), "text/plain") << route;
        return r.body;
    }
    // The order in which models were loaded and released, from the trace.
    std::string npu_sequence() {
        std::string seq;
        std::istringstream in(board.visiond().trace());
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("rknn_init ", 0) == 0) seq += 'I';
            if (l.rfind("rknn_destroy ctx", 0) == 0) seq += 'D';
        }
        return seq;
    }
    WebBoard board;
};

TEST_F(WebProgram, StartStopAndStatusAnswerNumbers) {
    EXPECT_EQ(call("/program/start"), "-1");  // no model file
    EXPECT_EQ(call("/program/status"), "0");
    add_model();
    EXPECT_EQ(call("/program/start"), "0");
    EXPECT_EQ(call("/program/status"), "1");
    EXPECT_EQ(call("/program/stop"), "0");
    EXPECT_EQ(call("/program/status"), "0");
    EXPECT_EQ(call("/program/stop"), "0");
}

TEST_F(WebProgram, ResultAndPreviewWhileTheDetectorRuns) {
    add_model();
    ASSERT_EQ(call("/program/start"), "0");
    HttpResponse json;
    EXPECT_TRUE(wait_until(
        [&] {
            json = http_request(board.anonymous("/api/json"));
            return json.body.rfind("[[", 0) == 0;
        },
        60s))
        << json.body;
    EXPECT_EQ(json.header("content-type"), "application/json");
    EXPECT_EQ(json.header("content-length"), std::to_string(json.body.size()));

    HttpResponse jpeg;
    EXPECT_TRUE(wait_until(
        [&] {
            jpeg = http_request(board.anonymous("/api/jpeg"));
            return jpeg.status == 200;
        },
        60s));
    EXPECT_EQ(jpeg.header("content-type"), "image/jpeg");
    EXPECT_EQ(jpeg.header("content-length"), std::to_string(jpeg.body.size()));
    RgbImage picture;
    ASSERT_TRUE(decode_jpeg(jpeg.body, &picture));
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);

    ASSERT_EQ(call("/program/stop"), "0");
    EXPECT_EQ(http_request(board.anonymous("/api/json")).body, "-1");
}

// Commands from different clients run one after the other: every one
// answers, the service survives, and at no time are two models loaded.
TEST_F(WebProgram, CommandsAtOnceRunOneAfterTheOther) {
    add_model();
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"/program/start", "/program/start"}, {"/program/start", "/program/start"},
        {"/program/start", "/program/stop"},  {"/program/stop", "/program/start"},
        {"/program/start", "/program/start"}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.first + " and " + p.second);
        std::string a, b;
        std::thread other([&] { b = call(p.second); });
        a = call(p.first);
        other.join();
        EXPECT_EQ(a, "0");
        EXPECT_EQ(b, "0");
        ASSERT_TRUE(board.visiond().running()) << board.visiond().err();
        std::string status = call("/program/status");
        EXPECT_TRUE(status == "0" || status == "1") << status;
    }
    EXPECT_EQ(call("/program/status"), "1");  // the last pair ends with a start
    EXPECT_EQ(call("/program/stop"), "0");
    std::string seq = npu_sequence();
    EXPECT_EQ(seq.find("II"), std::string::npos) << seq;
    EXPECT_EQ(seq.find("DD"), std::string::npos) << seq;
    EXPECT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), 'D') << seq;
}

}  // namespace
