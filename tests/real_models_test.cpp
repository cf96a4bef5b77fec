// SPDX-License-Identifier: MIT
// Real models on real pictures through the real visiond over HTTP with
// Digest: the committed demo detector (an ONNX network behind the
// simulated NPU) on fixed held-out scenes, a video file made with ffmpeg as
// the camera, an ONNX file of the wrong form as a failed start with its
// reason, and a camera source that is missing (visiond: "no frames";
// simboard: refused before power-on).
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "board_root.h"
#include "http_client.h"
#include "jpeg_image.h"
#include "pty.h"
#include "simboard_process.h"
#include "spawn.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string source_file(const std::string &rel) {
    std::ifstream f(std::string(VISIOND_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Rect {
    int cls, x, y, w, h;
};

std::string scene_json(const std::string &background, const std::vector<Rect> &rects) {
    nlohmann::json doc = {{"background", nlohmann::json::parse(background)}, {"rects", nlohmann::json::array()}};
    for (const Rect &r : rects) doc["rects"].push_back({{"class", r.cls}, {"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}});
    return doc.dump();
}

// A board whose program starts at once with `model` as yolov5.rknn, the
// demo labels, and the camera source `scene` (a path; "" = built-in). Few
// frames a second: each goes through a real network.
struct Board {
    BoardRoot root;
    Pty pty;  // the serial line the program writes its results to
    std::unique_ptr<Visiond> visiond;

    Board(const std::string &model_bytes, const std::string &scene, int fps = 4) {
        pty.link_as(root.path("dev/ttyS3"));
        root.write_file("userdata/model/yolov5.rknn", model_bytes);
        root.write_file("userdata/model/labels.txt", source_file("board/models/labels.txt"));
        std::map<std::string, std::string> env = {{"VISIOND_SIM_FPS", std::to_string(fps)}};
        if (!scene.empty()) env["VISIOND_SIM_SCENE"] = scene;
        visiond = std::make_unique<Visiond>(root.dir(), std::vector<std::string>{"1"}, env);
        visiond->start();
        EXPECT_TRUE(visiond->wait_listening(scaled(30s))) << visiond->err();
    }
    HttpResponse get(const std::string &path) const {
        HttpRequest r;
        r.url = visiond->base_url() + path;
        r.host = visiond->link_address();
        r.user = "brenvoli";
        r.password = "845271";
        return http_request(r);
    }
    // The first /api/result document that satisfies `want`, or the last one.
    nlohmann::json result_when(const std::function<bool(const nlohmann::json &)> &want,
                               std::chrono::milliseconds timeout) const {
        nlohmann::json doc;
        wait_until(
            [&] {
                const HttpResponse r = get("/api/result");
                doc = nlohmann::json::parse(r.body, nullptr, false);
                return r.status == 200 && doc.is_object() && want(doc);
            },
            timeout, 200ms);
        return doc;
    }
};

double iou(const nlohmann::json &box, const Rect &g) {
    const int l = box[0], t = box[1], r = box[2], b = box[3];
    const int iw = std::min(r + 1, g.x + g.w) - std::max(l, g.x);
    const int ih = std::min(b + 1, g.y + g.h) - std::max(t, g.y);
    if (iw <= 0 || ih <= 0) return 0.0;
    const double inter = static_cast<double>(iw) * ih;
    return inter / ((r - l + 1.0) * (b - t + 1.0) + g.w * g.h - inter);
}

// How many rectangles a detection of the right class covers with IoU >= 0.6.
int found(const nlohmann::json &detections, const std::vector<Rect> &truth) {
    int n = 0;
    for (const Rect &g : truth)
        for (const nlohmann::json &d : detections)
            if (d["class"] == g.cls && iou(d["box"], g) >= 0.6) {
                ++n;
                break;
            }
    return n;
}

bool has_frames(const nlohmann::json &doc) {
    return doc.value("state", "") == "running" && doc.value("frame", 0) >= 2 && doc.contains("detections");
}

TEST(RealModels, DemoDetectorFindsTheHeldOutScenesThroughVisiond) {
    // Scenes the training never drew (its scenes come from another
    // generator): six rectangles each, every class, sizes 30..220.
    const std::vector<std::pair<std::string, std::vector<Rect>>> scenes = {
        {"[128, 128, 128]",
         {{0, 30, 30, 120, 90}, {1, 420, 40, 90, 140}, {2, 250, 300, 150, 80}, {3, 60, 330, 70, 70},
          {4, 200, 150, 60, 40}, {5, 500, 330, 110, 120}}},
        {"[60, 70, 64]",
         {{5, 20, 260, 220, 170}, {4, 300, 20, 40, 36}, {3, 380, 120, 160, 100}, {2, 100, 40, 90, 120},
          {1, 300, 300, 30, 150}, {0, 520, 380, 100, 80}}},
    };
    const std::string model = source_file("board/models/yolov5-shapes.onnx");
    ASSERT_GT(model.size(), 10000u);
    for (const auto &scene : scenes) {
        SCOPED_TRACE("background " + scene.first);
        BoardRoot scene_dir;
        scene_dir.write_file("scene.json", scene_json(scene.first, scene.second));
        Board board(model, scene_dir.path("scene.json"));
        const nlohmann::json doc = board.result_when(has_frames, scaled(90s));
        ASSERT_TRUE(has_frames(doc)) << doc.dump() << "\n" << board.visiond->err();
        EXPECT_GE(found(doc["detections"], scene.second), 5) << doc["detections"].dump();
        // What the page shows beside the live view.
        const nlohmann::json &info = doc["model_info"];
        EXPECT_EQ(info["form"], "detector") << doc.dump();
        EXPECT_EQ(info["input"], nlohmann::json({640, 480}));
        EXPECT_EQ(info["classes"], 6);
        EXPECT_EQ(info["labels"], 6);
        EXPECT_GT(info["npu_ms"].get<double>(), 0.0);
        EXPECT_FALSE(doc.contains("warning")) << doc.dump();
    }
}

bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

TEST(RealModels, VideoFileMadeWithFfmpegPlaysAsTheCamera) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    // Two seconds at 10 fps, looped by the camera: a palette-red box moving
    // right and a palette-blue one standing, on grey.
    BoardRoot dir;
    const std::string video = dir.path("shapes.avi");
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x808080:s=640x480:r=10:d=2 "
        "-f lavfi -i color=c=0xDC1E1E:s=140x100:r=10:d=2 "
        "-filter_complex \"[0][1]overlay=x='60+t*40':y=80,"
        "drawbox=x=380:y=260:w=160:h=120:color=0x283CDC:t=fill\" -c:v mjpeg -q:v 2 '" +
        video + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Board board(source_file("board/models/yolov5-shapes.onnx"), video);
    const std::string log = board.visiond->err();
    if (log.find("without OpenCV's videoio") != std::string::npos) GTEST_SKIP() << "built without video files";

    const nlohmann::json doc = board.result_when(
        [](const nlohmann::json &d) { return has_frames(d) && d["detections"].size() >= 2; }, scaled(90s));
    ASSERT_TRUE(has_frames(doc)) << doc.dump() << "\n" << board.visiond->err();
    // The red box moves along x, so it is placed by its rows: their overlap
    // with the box's rows 80..180, at least 0.6 of their union.
    auto rows_iou = [](int top, int bottom) {
        const double overlap = std::max(0, std::min(bottom, 180) - std::max(top, 80));
        const double both = std::max(bottom, 180) - std::min(top, 80);
        return both > 0 ? overlap / both : 0.0;
    };
    bool red = false, blue = false;
    for (const nlohmann::json &d : doc["detections"]) {
        if (d["class"] == 0 && rows_iou(d["box"][1].get<int>(), d["box"][3].get<int>()) >= 0.6) red = true;
        if (d["class"] == 2 && iou(d["box"], {2, 380, 260, 160, 120}) >= 0.6) blue = true;
    }
    EXPECT_TRUE(red && blue) << doc["detections"].dump();

    // The preview is the video's picture: blue where the standing box is,
    // grey in a corner no box reaches.
    RgbImage img;
    ASSERT_TRUE(wait_until(
        [&] {
            const HttpResponse r = board.get("/api/jpeg");
            return r.status == 200 && decode_jpeg(r.body, &img);
        },
        scaled(30s), 200ms));
    ASSERT_EQ(img.width, 640);
    const uint8_t *b = img.at(460, 340);
    EXPECT_GT(b[2], 150) << "blue box";
    EXPECT_LT(b[0], 110) << "blue box";
    const uint8_t *g = img.at(620, 20);
    EXPECT_NEAR(g[0], 128, 25);
    EXPECT_NEAR(g[1], 128, 25);
    EXPECT_NEAR(g[2], 128, 25);
}

TEST(RealModels, OnnxOfTheWrongFormIsAFailedStartWithItsReason) {
    Board board(source_file("platform/sim/tests/data/single-output.onnx"), "");
    const nlohmann::json doc =
        board.result_when([](const nlohmann::json &d) { return d.value("state", "") == "failed"; }, scaled(30s));
    ASSERT_EQ(doc.value("state", ""), "failed") << doc.dump();
    const std::string error = doc.value("error", "");
    EXPECT_EQ(error.rfind("rknn_init fail! ret=", 0), 0u) << error;
    if (error.find("without OpenCV's DNN module") == std::string::npos) {
        EXPECT_NE(error.find("1 x 25200 x 85"), std::string::npos) << error;
        EXPECT_NE(error.find("three outputs, one per stride 8, 16, 32"), std::string::npos) << error;
    }
}

TEST(RealModels, MissingCameraSourceIsRefusedBySimboardAndShownAsNoFrames) {
    BoardRoot dir;
    const std::string missing = dir.path("no-such-scene.json");
    {
        Simboard sb({"--demo", "--scene", missing});
        sb.start();
        const int status = sb.wait_exit(scaled(30s));
        EXPECT_EQ(status, 1) << sb.err();
        EXPECT_NE(sb.err().find("the camera source cannot be used: cannot open " + missing), std::string::npos)
            << sb.err();
        EXPECT_EQ(sb.err().find("the board is up"), std::string::npos) << sb.err();
    }
    // visiond itself (as on a board whose scene went away): the program
    // runs, no frame ever comes, the document says since when, the log says
    // why once.
    Board board(source_file("board/models/yolov5.rknn"), missing, 15);
    const nlohmann::json doc = board.result_when(
        [](const nlohmann::json &d) { return d.value("state", "") == "running" && d.value("frame_age_ms", 0) >= 2000; },
        scaled(30s));
    EXPECT_EQ(doc.value("frame", -1), 0) << doc.dump();
    EXPECT_GE(doc.value("frame_age_ms", 0), 2000) << doc.dump();
    const std::string log = board.visiond->err();
    const std::string line = "simulated camera: cannot open " + missing;
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
}

}  // namespace

namespace {

// simboard --demo puts the trained detector on a fresh board, and the
// program runs it: the document names a detector of the network's shape.
TEST(RealModels, SimboardDemoInstallsTheTrainedDetector) {
    Simboard sb({"--demo", "--fps", "4"}, {{"SIMBOARD_DEMO_MODEL", "real"}});
    sb.start();
    ASSERT_TRUE(sb.wait_up(1, scaled(60s))) << sb.err();
    std::ifstream f(sb.root() + "/userdata/model/yolov5.rknn", std::ios::binary);
    std::stringstream installed;
    installed << f.rdbuf();
    const bool onnx_built = sb.err().find("yolov5-shapes.onnx as yolov5.rknn") != std::string::npos;
    if (!onnx_built) {
        EXPECT_EQ(installed.str(), source_file("board/models/yolov5.rknn")) << "without OpenCV DNN: the simulated one";
        return;
    }
    EXPECT_EQ(installed.str(), source_file("board/models/yolov5-shapes.onnx"));
    nlohmann::json doc;
    wait_until(
        [&] {
            HttpRequest r;
            r.url = sb.base_url() + "/api/result";
            r.host = sb.link_address();
            r.user = "brenvoli";
            r.password = "845271";
            doc = nlohmann::json::parse(http_request(r).body, nullptr, false);
            return doc.is_object() && doc.value("frame", 0) >= 1;
        },
        scaled(60s), 200ms);
    ASSERT_TRUE(doc.is_object() && doc.contains("model_info")) << sb.err() << sb.visiond_log();
    EXPECT_EQ(doc["model_info"]["form"], "detector");
    EXPECT_EQ(doc["model_info"]["classes"], 6);
}

}  // namespace

namespace {

// The trained classifier as mobilenet.rknn: a picture mostly of one colour
// ranks that colour first, and the document names a classifier.
TEST(RealModels, DemoClassifierRanksTheColourThatCoversMost) {
    BoardRoot root;
    Pty pty;
    pty.link_as(root.path("dev/ttyS3"));
    root.write_file("userdata/model/mobilenet.rknn", source_file("board/models/mobilenet-colours.onnx"));
    root.write_file("userdata/model/labels.txt", source_file("board/models/labels.txt"));
    // Cyan over most of the picture, a small red and a yellow beside it.
    root.write_file("scene.json", scene_json("[110, 110, 110]", {{5, 40, 40, 420, 380}, {0, 500, 40, 100, 80},
                                                                 {3, 500, 300, 90, 90}}));
    Visiond visiond(root.dir(), {"1"}, {{"VISIOND_SIM_FPS", "4"}, {"VISIOND_SIM_SCENE", root.path("scene.json")}});
    visiond.start();
    ASSERT_TRUE(visiond.wait_listening(scaled(30s))) << visiond.err();
    nlohmann::json doc;
    wait_until(
        [&] {
            HttpRequest r;
            r.url = visiond.base_url() + "/api/result";
            r.host = visiond.link_address();
            r.user = "brenvoli";
            r.password = "845271";
            doc = nlohmann::json::parse(http_request(r).body, nullptr, false);
            return doc.is_object() &&
                   ((doc.value("frame", 0) >= 2 && doc.contains("scores")) || doc.value("state", "") == "failed");
        },
        scaled(60s), 200ms);
    ASSERT_TRUE(doc.is_object()) << visiond.err();
    if (doc.value("error", "").find("without OpenCV's DNN module") != std::string::npos) GTEST_SKIP() << doc.dump();
    ASSERT_TRUE(doc.contains("scores")) << doc.dump() << visiond.err();
    const nlohmann::json &scores = doc["scores"];
    ASSERT_EQ(scores.size(), 6u) << doc.dump();
    int best = 0;
    for (int c = 1; c < 6; ++c)
        if (scores[c]["score_raw"].get<int>() > scores[best]["score_raw"].get<int>()) best = c;
    EXPECT_EQ(best, 5) << scores.dump();
    EXPECT_EQ(scores[5]["label"], "cyan");
    EXPECT_GE(scores[5]["score"].get<double>(), 0.5) << scores.dump();
    EXPECT_EQ(doc["model_info"]["form"], "classifier") << doc.dump();
    EXPECT_EQ(doc["model_info"]["input"], nlohmann::json({224, 224}));
    EXPECT_EQ(doc["model_info"]["classes"], 6);
}

}  // namespace
