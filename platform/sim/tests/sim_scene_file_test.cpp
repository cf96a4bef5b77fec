// SPDX-License-Identifier: MIT
// Scene files: the format, the closed-form motion, and frames that show
// exactly the ground truth.
#include <string>

#include "scene.h"
#include "sim_media_fixture.h"
#include "sim_palette.h"
#include "sim_scene_test_util.h"

namespace {

using simtest::frame_rgb;
using simtest::Media;
using simtest::TempDir;

// Compares scenes with positions and colours known in advance. scene_rects_at gives the rectangles
// for a frame number; the motion test checks it against hand-worked positions, and
// expect_frame_shows uses it as the ground truth for camera frames, looked up by the number in
// u32TimeRef. The file tests check that a bad scene gives a reason and that it keeps the channel
// from being enabled. Tests with a scene file for the camera set VISIOND_SIM_SCENE before the
// camera is brought up.
TEST(SceneMotion, RectanglesBounceAtTheEdges) {
    sim::Scene s;
    // The fields run class, x, y, w, h, vx, vy. The second rectangle is 480 high, so its vy of 7
    // must have no effect.
    s.rects = {{0, 600, 10, 20, 20, 15, 0}, {1, 5, 0, 40, 480, -10, 7}};
    // Spans 620 and 600; the second starts by bouncing off the left edge.
    struct Case {
        uint64_t n;
        int x0, x1;
    } cases[] = {{0, 600, 5}, {1, 615, 5}, {2, 610, 15}, {3, 595, 25}, {82, 590, 385}};
    // Positions fold back at both ends of the span. For n = 82 the first is at 600 + 82 x 15 =
    // 1830, and less one round trip of 1240 that is 590; the second is at 5 - 820 = -815, mirrored
    // to 815, and 1200 - 815 = 385.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        auto at = sim::scene_rects_at(s, c.n);
        ASSERT_EQ(at.size(), 2u);
        EXPECT_EQ(at[0].x, c.x0);
        EXPECT_EQ(at[1].x, c.x1);
        EXPECT_EQ(at[0].y, 10);  // no vertical speed
        EXPECT_EQ(at[1].y, 0);   // full height: nowhere to move
    }
    // A rectangle always stays inside the picture.
    for (uint64_t n = 0; n < 3000; n += 7) {
        for (const sim::PlacedRect &r : sim::scene_rects_at(sim::scene_builtin(), n)) {
            EXPECT_GE(r.x, 0);
            EXPECT_GE(r.y, 0);
            EXPECT_LE(r.x + r.w, 640);
            EXPECT_LE(r.y + r.h, 480);
        }
    }
}

TEST(SceneFile, InvalidFilesAreRefusedWithAReason) {
    TempDir dir;
    // Reasons are matched as parts of the message. The case with x = 635 is out of range because
    // 635 + 10 passes the picture's width of 640.
    struct Case {
        const char *text, *reason;
    } cases[] = {
        {"not json", "not a JSON object"},
        {"{}", "rects"},
        {R"({"rects":[{"class":0,"x":0,"y":0,"w":10}]})", "\"h\""},
        {R"({"rects":[{"class":6,"x":0,"y":0,"w":10,"h":10}]})", "\"class\" out of range"},
        {R"({"rects":[{"class":0,"x":635,"y":0,"w":10,"h":10}]})", "\"x\" out of range"},
        {R"({"rects":[{"class":0,"x":0,"y":0,"w":10,"h":10,"vx":1.5}]})", "\"vx\" is not a whole number"},
        {R"({"background":[1,2],"rects":[]})", "background"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Scene s;
        std::string error;
        EXPECT_FALSE(sim::scene_load_file(dir.write("s.json", c.text), &s, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    sim::Scene s;
    std::string error;
    EXPECT_FALSE(sim::scene_load_file(dir.path() + "/missing.json", &s, &error));
    ASSERT_TRUE(sim::scene_load_file(
        dir.write("ok.json", R"({"background":[10,20,30],"rects":[{"class":2,"x":1,"y":2,"w":3,"h":4,"vy":-1}]})"),
        &s, &error))
        << error;
    EXPECT_EQ(s.bg_b, 30);
    ASSERT_EQ(s.rects.size(), 1u);
    EXPECT_EQ(s.rects[0].vy, -1);
    EXPECT_EQ(s.rects[0].vx, 0);
}

using Scenes = Media;

// Checks a frame against the ground truth: each rectangle's centre and the
// pixels just inside its corners have its colour, a pixel just left of it
// the background's (unless another rectangle lies there).
void expect_frame_shows(const sim::Scene &scene, const VIDEO_FRAME_INFO_S &frame) {
    auto rgb = frame_rgb(frame);
    // The frame's own number picks the ground truth, so a skipped frame does no harm.
    auto rects = sim::scene_rects_at(scene, frame.stVFrame.u32TimeRef);
    auto top_class_at = [&](int x, int y) {
        int cls = -1;
        // The last match wins, as later rectangles are drawn over earlier ones; -1 means
        // background.
        for (const sim::PlacedRect &r : rects)
            if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) cls = r.cls;
        return cls;
    };
    auto colour_at = [&](int x, int y) {
        uint8_t p[3];
        rgb.rgb(x, y, p);
        return sim::palette_match(p[0], p[1], p[2]);
    };
    for (const sim::PlacedRect &r : rects) {
        // Corner points sit two pixels inside: x = 10 with w = 100 covers columns 10 to 109 and is
        // probed at 12 and 107. NV12 chroma is shared by 2 x 2 pixels, so colours can mix at the
        // edges.
        const int points[][2] = {{r.x + r.w / 2, r.y + r.h / 2}, {r.x + 2, r.y + 2}, {r.x + r.w - 3, r.y + r.h - 3}};
        for (const auto &pt : points) {
            if (top_class_at(pt[0], pt[1]) != r.cls) continue;  // covered by a later one
            EXPECT_EQ(colour_at(pt[0], pt[1]), r.cls) << "at " << pt[0] << "," << pt[1];
        }
        int ox = r.x - 3, oy = r.y + r.h / 2;
        // A rectangle at the left edge has nothing beside it to probe, and another rectangle there
        // would hide the background.
        if (ox >= 0 && top_class_at(ox, oy) == -1) {
            uint8_t p[3];
            rgb.rgb(ox, oy, p);
            EXPECT_NEAR(p[0], scene.bg_r, 4) << "at " << ox << "," << oy;
            EXPECT_NEAR(p[1], scene.bg_g, 4);
            EXPECT_NEAR(p[2], scene.bg_b, 4);
        }
    }
}

TEST_F(Scenes, SceneFileFramesMatchTheGroundTruth) {
    TempDir dir;
    std::string path = dir.write("scene.json", R"({
        "background": [90, 100, 110],
        "rects": [
            {"class": 0, "x": 10, "y": 20, "w": 100, "h": 60, "vx": 37, "vy": 11},
            {"class": 3, "x": 500, "y": 300, "w": 64, "h": 64, "vx": -23, "vy": -29},
            {"class": 5, "x": 300, "y": 200, "w": 30, "h": 90}
        ]})");
    setenv("VISIOND_SIM_SCENE", path.c_str(), 1);
    sim::Scene scene;
    std::string error;
    ASSERT_TRUE(sim::scene_load_file(path, &scene, &error)) << error;
    bring_up_camera();
    for (int i = 0; i < 12; ++i) {
        VIDEO_FRAME_INFO_S frame{};
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
        SCOPED_TRACE(frame.stVFrame.u32TimeRef);
        expect_frame_shows(scene, frame);
        ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    }
}

TEST_F(Scenes, BuiltInSceneShowsPaletteRectanglesOnGrey) {
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    expect_frame_shows(sim::scene_builtin(), frame);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
}

TEST_F(Scenes, UnusableSceneFileKeepsTheChannelOff) {
    TempDir dir;
    setenv("VISIOND_SIM_SCENE", dir.write("bad.json", "{").c_str(), 1);
    // The steps are written out so that the failure can be pinned to enabling the channel:
    // everything before it must succeed.
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    VI_DEV_ATTR_S dev{};
    VI_DEV_BIND_PIPE_S bind{};
    VI_CHN_ATTR_S attr = simtest::camera_attr();
    ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), 0);
    ASSERT_EQ(RK_MPI_VI_EnableDev(0), 0);
    ASSERT_EQ(RK_MPI_VI_SetDevBindPipe(0, &bind), 0);
    ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &attr), 0);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_EnableChn(0, 1)), RK_ERR_ILLEGAL_PARAM);
    VIDEO_FRAME_INFO_S frame{};
    // With the channel off no frame may come; a timeout of 0 keeps the call from waiting.
    EXPECT_NE(RK_MPI_VI_GetChnFrame(0, 1, &frame, 0), 0);
}

}  // namespace
