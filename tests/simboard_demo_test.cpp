// SPDX-License-Identifier: MIT
// The camera as a user first meets it: `simboard --demo` with a scene of
// still rectangles. The scene's rectangles must show up, within a few
// pixels and with the right classes, in /api/json, in the frames simboard
// decodes from the serial line, and as white outlines on the /api/jpeg
// preview.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "jpeg_image.h"
#include "simboard_process.h"
#include "wait.h"

using namespace testing_support;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

struct Box {
    int cls, left, top, right, bottom;
};

// The scene: three still rectangles of different classes over grey. A
// rectangle at x, y of size w, h covers pixels left = x .. right = x + w - 1.
const std::vector<Box> kScene = {
    {0, 60, 50, 60 + 140 - 1, 50 + 100 - 1},
    {2, 380, 60, 380 + 180 - 1, 60 + 120 - 1},
    {4, 200, 280, 200 + 160 - 1, 280 + 150 - 1},
};

std::string write_scene(const std::string &dir) {
    json rects = json::array();
    for (const Box &b : kScene)
        rects.push_back({{"class", b.cls}, {"x", b.left}, {"y", b.top}, {"w", b.right - b.left + 1},
                         {"h", b.bottom - b.top + 1}});
    std::string path = dir + "/scene.json";
    std::ofstream(path) << json{{"background", {128, 128, 128}}, {"rects", rects}}.dump();
    return path;
}

bool near(int a, int b) { return std::abs(a - b) <= 3; }

// Every scene rectangle matched by exactly one detection of its class and
// place, and nothing else detected.
bool matches_scene(const std::vector<Box> &found) {
    if (found.size() != kScene.size()) return false;
    for (const Box &want : kScene) {
        int hits = 0;
        for (const Box &got : found)
            if (got.cls == want.cls && near(got.left, want.left) && near(got.top, want.top) &&
                near(got.right, want.right) && near(got.bottom, want.bottom))
                hits++;
        if (hits != 1) return false;
    }
    return true;
}

// /api/json: [[score, class, left, top, right, bottom], ...]
std::vector<Box> boxes_from_api(const std::string &text) {
    std::vector<Box> boxes;
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_array()) return boxes;
    for (const json &r : doc)
        if (r.is_array() && r.size() == 6)
            boxes.push_back({r[1].get<int>(), r[2].get<int>(), r[3].get<int>(), r[4].get<int>(), r[5].get<int>()});
    return boxes;
}

// A decoded serial frame as simboard prints it.
std::vector<Box> boxes_from_frame(const json &frame) {
    std::vector<Box> boxes;
    for (const json &d : frame["detections"])
        boxes.push_back({d["class"].get<int>(), d["left"].get<int>(), d["top"].get<int>(), d["right"].get<int>(),
                         d["bottom"].get<int>()});
    return boxes;
}

// How bright a pixel is (luma; JPEG keeps it at full resolution, while a
// one-pixel line's colour is smeared by chroma subsampling): white 255, the
// grey background 128, the palette colours darker.
double whiteness(const RgbImage &img, int x, int y) {
    const uint8_t *p = img.at(x, y);
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Mean whiteness along a horizontal or vertical run of pixels.
double row_whiteness(const RgbImage &img, int y, int x0, int x1) {
    double sum = 0;
    for (int x = x0; x <= x1; x++) sum += whiteness(img, x, y);
    return sum / (x1 - x0 + 1);
}
double column_whiteness(const RgbImage &img, int x, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y <= y1; y++) sum += whiteness(img, x, y);
    return sum / (y1 - y0 + 1);
}

class SimboardDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/simboard-scene-XXXXXX";
        scene_dir_ = new std::string(mkdtemp(templ));
        board_ = new Simboard({"--demo", "--fps", "15", "--scene", write_scene(*scene_dir_)});
        board_->start();
    }
    static void TearDownTestSuite() {
        delete board_;
        std::remove((*scene_dir_ + "/scene.json").c_str());
        rmdir(scene_dir_->c_str());
        delete scene_dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(board_->wait_up(1, milliseconds(30000))) << board_->err() << board_->visiond_log();
    }
    static Simboard *board_;
    static std::string *scene_dir_;
};
Simboard *SimboardDemo::board_ = nullptr;
std::string *SimboardDemo::scene_dir_ = nullptr;

TEST_F(SimboardDemo, TellsWhereToPointTheBrowserAndTheCredentials) {
    // The credentials line is written after "the board is up": wait for it
    // rather than read what has come so far.
    ASSERT_TRUE(board_->wait_err("(or the one you set on the admin page)\n", milliseconds(10000))) << board_->err();
    std::string err = board_->err();
    EXPECT_NE(err.find("http://127.0.0.1:" + std::to_string(board_->port()) + "/admin/index.html"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\"brenvoli\""), std::string::npos) << err;
    // The board's own secret, printed like a label, is the default password.
    const std::string secret = board_->secret();
    EXPECT_EQ(secret.size(), 14u) << secret;
    EXPECT_NE(err.find("reset code / default password: " + secret), std::string::npos) << err;
    EXPECT_NE(err.find("\"" + secret + "\""), std::string::npos) << err;
    EXPECT_EQ(err.find("845271"), std::string::npos) << err;
    // The demo model and labels are on the board, and the admin page is served.
    std::ifstream labels(board_->root() + "/userdata/model/labels.txt");
    std::string first;
    std::getline(labels, first);
    EXPECT_EQ(first, "red");
    HttpRequest page;
    page.url = board_->base_url() + "/admin/index.html";
    page.host = board_->link_address();
    EXPECT_EQ(http_request(page).status, 200);
}

TEST_F(SimboardDemo, ApiJsonGivesTheSceneRectangles) {
    std::string last;
    EXPECT_TRUE(wait_until(
        [&] {
            HttpRequest r;
            r.url = board_->base_url() + "/api/json";
            last = http_request(r).body;
            return matches_scene(boxes_from_api(last));
        },
        milliseconds(20000), milliseconds(100)))
        << "last /api/json: " << last << "\n" << board_->visiond_log().substr(0, 4000);
}

TEST_F(SimboardDemo, SerialFramesCarryTheSameRecords) {
    // The scene is still, so every frame has the same result: the serial
    // frames must carry exactly the records that /api/json shows.
    std::string api;
    ASSERT_TRUE(wait_until(
        [&] {
            HttpRequest r;
            r.url = board_->base_url() + "/api/json";
            api = http_request(r).body;
            return boxes_from_api(api).size() == kScene.size();
        },
        milliseconds(20000), milliseconds(100)))
        << api;
    std::vector<Box> want = boxes_from_api(api);
    std::string last;
    EXPECT_TRUE(wait_until(
        [&] {
            for (const std::string &line : board_->out_lines()) {
                json frame = json::parse(line, nullptr, false);
                if (!frame.is_object() || frame["type"] != "detections") continue;
                std::vector<Box> got = boxes_from_frame(frame);
                last = line;
                if (got.size() == want.size() &&
                    std::equal(got.begin(), got.end(), want.begin(), [](const Box &a, const Box &b) {
                        return a.cls == b.cls && a.left == b.left && a.top == b.top && a.right == b.right &&
                               a.bottom == b.bottom;
                    }))
                    return true;
            }
            return false;
        },
        milliseconds(20000), milliseconds(100)))
        << "/api/json: " << api << "\nlast frame line: " << last;
    EXPECT_TRUE(matches_scene(want)) << "/api/json: " << api;
    // Every line is a good frame: simboard verified each check byte.
    for (const std::string &line : board_->out_lines()) {
        json frame = json::parse(line, nullptr, false);
        ASSERT_TRUE(frame.is_object()) << line;
        EXPECT_EQ(frame["type"], "detections") << line;
    }
}

TEST_F(SimboardDemo, PreviewShowsWhiteOutlinesWhereTheBoxesAre) {
    // The boxes as the camera found them, then a preview drawn after that.
    std::vector<Box> found;
    ASSERT_TRUE(wait_until(
        [&] {
            HttpRequest r;
            r.url = board_->base_url() + "/api/json";
            found = boxes_from_api(http_request(r).body);
            return found.size() == kScene.size();
        },
        milliseconds(20000), milliseconds(100)));
    RgbImage img;
    std::string jpeg;
    ASSERT_TRUE(wait_until(
        [&] {
            HttpRequest r;
            r.url = board_->base_url() + "/api/jpeg";
            HttpResponse resp = http_request(r);
            jpeg = resp.body;
            return resp.status == 200 && decode_jpeg(jpeg, &img);
        },
        milliseconds(20000), milliseconds(100)));
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    for (const Box &b : found) {
        SCOPED_TRACE("box of class " + std::to_string(b.cls) + " at " + std::to_string(b.left) + "," +
                     std::to_string(b.top));
        int x0 = b.left + 6, x1 = b.right - 6, y0 = b.top + 6, y1 = b.bottom - 6;
        // Each edge is lit by the outline (white at the overlay's half
        // alpha): clearly brighter than the grey background a few pixels
        // outside it and than the rectangle's colour a few pixels inside.
        struct Edge {
            const char *name;
            double line, outside, inside;
        } edges[] = {
            {"top", row_whiteness(img, b.top, x0, x1), row_whiteness(img, b.top - 4, x0, x1),
             row_whiteness(img, b.top + 4, x0, x1)},
            {"bottom", row_whiteness(img, b.bottom, x0, x1), row_whiteness(img, b.bottom + 4, x0, x1),
             row_whiteness(img, b.bottom - 4, x0, x1)},
            {"left", column_whiteness(img, b.left, y0, y1), column_whiteness(img, b.left - 4, y0, y1),
             column_whiteness(img, b.left + 4, y0, y1)},
            {"right", column_whiteness(img, b.right, y0, y1), column_whiteness(img, b.right + 4, y0, y1),
             column_whiteness(img, b.right - 4, y0, y1)},
        };
        for (const Edge &e : edges) {
            EXPECT_GT(e.line, e.outside + 20) << e.name << " edge " << e.line << ", outside " << e.outside;
            EXPECT_GT(e.line, e.inside + 40) << e.name << " edge " << e.line << ", inside " << e.inside;
        }
        // The middle of the box is the rectangle's colour, not outline.
        EXPECT_LT(row_whiteness(img, (b.top + b.bottom) / 2, x0, x1), 125.0);
    }
    // No outline anywhere else: the grey corner of the picture stays grey.
    EXPECT_LT(row_whiteness(img, 5, 5, 634), 140.0);
    if (HasFailure()) {
        std::ofstream(std::string(VISIOND_BUILD_DIR) + "/simboard_demo_preview.jpg", std::ios::binary) << jpeg;
    }
}

}  // namespace
