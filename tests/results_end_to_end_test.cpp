// SPDX-License-Identifier: MIT
// The whole road on the simulated board, through the real visiond binary
// started with "1": scene file, camera, NPU model, decoder, serial line,
// /api/json and the preview JPEG with its box outlines; and a classifier
// ranking a mostly red scene.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "board_root.h"
#include "http_client.h"
#include "jpeg_image.h"
#include "pty.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

std::string source_file(const std::string &rel) {
    std::ifstream f(std::string(VISIOND_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A board running visiond with one model, the labels and a scene file.
struct RunningBoard {
    BoardRoot root;
    Pty pty;
    std::unique_ptr<Visiond> visiond;

    RunningBoard(const std::string &model_name, const std::string &scene,
                 std::map<std::string, std::string> env = {}) {
        pty.link_as(root.path("dev/ttyS3"));
        root.write_file("userdata/model/" + model_name, source_file("board/models/" + model_name));
        root.write_file("userdata/model/labels.txt", source_file("board/models/labels.txt"));
        root.write_file("scene.json", scene);
        env["VISIOND_SIM_SCENE"] = root.path("scene.json");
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
    // The latest result document once it is an array of `n` entries.
    nlohmann::json result_with(size_t n) const {
        nlohmann::json doc;
        wait_until(
            [&] {
                const HttpResponse r = get("/api/json");
                doc = nlohmann::json::parse(r.body, nullptr, false);
                return r.status == 200 && doc.is_array() && doc.size() == n;
            },
            scaled(60s), 100ms);
        return doc;
    }
};

struct Rect {
    int cls, x, y, w, h;
};

std::string scene_json(const std::string &background, const std::vector<Rect> &rects) {
    std::string s = R"({"background": )" + background + R"(, "rects": [)";
    for (size_t i = 0; i < rects.size(); ++i) {
        const Rect &r = rects[i];
        s += (i ? "," : "") + std::string("{\"class\": ") + std::to_string(r.cls) + ", \"x\": " + std::to_string(r.x) +
             ", \"y\": " + std::to_string(r.y) + ", \"w\": " + std::to_string(r.w) + ", \"h\": " + std::to_string(r.h) +
             "}";
    }
    return s + "]}";
}

uint8_t crc8(const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc ^ 0x91) >> 1 : crc >> 1;
    }
    return crc;
}

// Every complete detection frame in the bytes, as JSON-like records
// [score, class, left, top, right, bottom]; a bad check byte fails.
std::vector<nlohmann::json> detection_frames(const Bytes &b) {
    std::vector<nlohmann::json> frames;
    size_t i = 0;
    while (i + 4 <= b.size()) {
        EXPECT_TRUE(b[i] == 0xEB && b[i + 1] == 0x90) << "frame sync at " << i;
        if (b[i] != 0xEB || b[i + 1] != 0x90) break;
        const size_t n = b[i + 2], len = 4 + 10 * n;
        if (i + len > b.size()) break;
        EXPECT_EQ(b[i + len - 1], crc8(&b[i + 2], len - 3)) << "check byte at " << i;
        nlohmann::json records = nlohmann::json::array();
        for (size_t k = 0; k < n; ++k) {
            const uint8_t *r = &b[i + 3 + 10 * k];
            records.push_back({r[0], r[1], r[2] | r[3] << 8, r[4] | r[5] << 8, r[6] | r[7] << 8, r[8] | r[9] << 8});
        }
        frames.push_back(records);
        i += len;
    }
    return frames;
}

// Mean green level along row y from x0 to x1 (the white outline lifts it on
// a black or red ground, the palette's red keeps it low).
double mean_green_row(const RgbImage &img, int y, int x0, int x1) {
    double sum = 0;
    for (int x = x0; x <= x1; ++x) sum += img.at(x, y)[1];
    return sum / (x1 - x0 + 1);
}
double mean_green_column(const RgbImage &img, int x, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y <= y1; ++y) sum += img.at(x, y)[1];
    return sum / (y1 - y0 + 1);
}

const std::vector<Rect> kRects = {{0, 100, 80, 120, 90}, {2, 380, 260, 150, 110}, {3, 420, 40, 80, 60}};

TEST(ResultsEndToEnd, DetectorFindsTheSceneOnEveryOutput) {
    RunningBoard board("yolov5.rknn", scene_json("[0, 0, 0]", kRects));
    const nlohmann::json doc = board.result_with(kRects.size());
    ASSERT_EQ(doc.size(), kRects.size()) << doc.dump() << "\n" << board.visiond->err();

    // /api/json: one record per rectangle, its class, its edges within 3 pixels
    for (const Rect &r : kRects) {
        SCOPED_TRACE("class " + std::to_string(r.cls));
        const auto it = std::find_if(doc.begin(), doc.end(), [&](const nlohmann::json &d) { return d[1] == r.cls; });
        ASSERT_NE(it, doc.end()) << doc.dump();
        const nlohmann::json &d = *it;
        EXPECT_GE(d[0].get<int>(), 63);
        EXPECT_LE(d[0].get<int>(), 255);
        EXPECT_NEAR(d[2].get<int>(), r.x, 3) << d.dump();
        EXPECT_NEAR(d[3].get<int>(), r.y, 3) << d.dump();
        EXPECT_NEAR(d[4].get<int>(), r.x + r.w, 3) << d.dump();
        EXPECT_NEAR(d[5].get<int>(), r.y + r.h, 3) << d.dump();
    }

    // the serial line: the scene does not move, so every frame carries the
    // same records, the ones /api/json shows
    ASSERT_TRUE(board.pty.wait_bytes(3 * (4 + 10 * kRects.size()), scaled(30s)));
    const auto frames = detection_frames(board.pty.bytes());
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], doc) << "serial frame " << i;

    // the preview: a white outline on the boxes' edges, the scene beside them
    RgbImage img;
    ASSERT_TRUE(wait_until(
        [&] {
            const HttpResponse r = board.get("/api/jpeg");
            return r.status == 200 && decode_jpeg(r.body, &img);
        },
        scaled(30s), 100ms));
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    for (const nlohmann::json &d : doc) {
        SCOPED_TRACE(d.dump());
        const int l = d[2], t = d[3], r = d[4], b = d[5];
        EXPECT_GT(mean_green_row(img, t, l + 4, r - 4), mean_green_row(img, t - 4, l + 4, r - 4) + 40);
        EXPECT_GT(mean_green_row(img, b, l + 4, r - 4), mean_green_row(img, b + 4, l + 4, r - 4) + 40);
        EXPECT_GT(mean_green_column(img, l, t + 4, b - 4), mean_green_column(img, l - 4, t + 4, b - 4) + 40);
        EXPECT_GT(mean_green_column(img, r, t + 4, b - 4), mean_green_column(img, r + 4, t + 4, b - 4) + 40);
    }
}

// The frame ids of the complete trace lines of `call` ("... frame=N ... -> R";
// the file is read while visiond still writes it).
std::vector<std::string> frame_ids(const std::string &trace, const std::string &call) {
    std::vector<std::string> ids;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(call + " ", 0) != 0 || line.find(" -> 0x") == std::string::npos) continue;
        const size_t at = line.find(" frame=");
        if (at != std::string::npos) ids.push_back(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
    }
    return ids;
}

// The overlay canvas refused on every frame (the bring-up's own call, the
// first, succeeds): each frame logs the failure, its result still reaches
// /api/json and the serial line, no frame reaches the encoder, and every
// captured frame is given back once.
TEST(ResultsEndToEnd, CanvasFailureKeepsResultsAndReleasesEveryFrame) {
    RunningBoard board("yolov5.rknn", scene_json("[0, 0, 0]", kRects),
                       {{"VISIOND_SIM_FAULTS", "RK_MPI_RGN_GetCanvasInfo=0xA0008005@2"}});
    const nlohmann::json doc = board.result_with(kRects.size());
    ASSERT_EQ(doc.size(), kRects.size()) << board.visiond->err();
    ASSERT_TRUE(board.pty.wait_bytes(2 * (4 + 10 * kRects.size()), scaled(30s)));
    const auto frames = detection_frames(board.pty.bytes());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), doc);
    EXPECT_TRUE(board.visiond->wait_err("[yolov5_post_process_func]", scaled(10s)));
    EXPECT_NE(board.visiond->err().find("]:RK_MPI_RGN_GetCanvasInfo failed with 0xa0008005!\n"), std::string::npos)
        << board.visiond->err();
    EXPECT_EQ(board.get("/api/jpeg").status, 404);

    const std::string trace = board.visiond->trace();
    EXPECT_TRUE(frame_ids(trace, "RK_MPI_VENC_SendFrame").empty());
    const auto taken = frame_ids(trace, "RK_MPI_VI_GetChnFrame");
    const auto released = frame_ids(trace, "RK_MPI_VI_ReleaseChnFrame");
    const std::set<std::string> released_once(released.begin(), released.end());
    EXPECT_EQ(released_once.size(), released.size()) << "a frame released twice";
    // at most the two frames in flight (one in its stage, one being inferred) are still held
    size_t held = 0;
    for (const std::string &id : taken) held += released_once.count(id) == 0;
    EXPECT_LE(held, 2u);
    EXPECT_GE(released.size(), 2u);
}

TEST(ResultsEndToEnd, ClassifierRanksAMostlyRedSceneFirst) {
    RunningBoard board("mobilenet.rknn", scene_json("[220, 30, 30]", {{1, 20, 20, 60, 40}, {2, 500, 400, 50, 40}}));
    const nlohmann::json doc = board.result_with(6);
    ASSERT_EQ(doc.size(), 6u) << doc.dump() << "\n" << board.visiond->err();
    for (size_t k = 1; k < doc.size(); ++k) EXPECT_GT(doc[0].get<int>(), doc[k].get<int>()) << doc.dump();

    // its serial frames: count 6, the same six scores
    ASSERT_TRUE(board.pty.wait_bytes(10, scaled(30s)));
    const Bytes b = board.pty.bytes();
    ASSERT_EQ(b[0], 0xEB);
    ASSERT_EQ(b[1], 0x90);
    ASSERT_EQ(b[2], 6);
    EXPECT_EQ(b[9], crc8(&b[2], 7));
    EXPECT_EQ(nlohmann::json(Bytes(b.begin() + 3, b.begin() + 9)), doc);
}

}  // namespace
