// SPDX-License-Identifier: MIT
// The label tracker on its own, with a clock of the test's: a label is on
// at once and off only after clear_delay without it, a gap shorter than
// that is no new appearance, counts follow the frame, every appearance is
// one new/end pair, a classifier follows its best class, a new run ends
// nothing twice, and waiting events stay bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqtt_tracker.h"

namespace {

using clock_t_ = std::chrono::steady_clock;
using std::chrono::milliseconds;
using nlohmann::json;

const std::vector<std::string> kLabels = {"person", "car"};

struct Feed {
    mqtt_tracker_t t;
    clock_t_::time_point start = clock_t_::now();
    uint64_t frame = 0;
    std::vector<__detect_result_t> dets;
    // One detector frame at `ms` with these classes (score 200 each).
    void at(int ms, std::vector<int> classes) {
        dets.clear();
        for (int c : classes) dets.push_back({c, 200, 10, 20, 30, 40});
        result_published_t r;
        r.frame = ++frame;
        r.time_ms = 1000000 + ms;
        r.detector = true;
        r.detections = &dets;
        t.frame(r, kLabels, start + milliseconds(ms));
    }
    std::vector<json> events() {
        std::deque<std::string> e;
        t.take_events(&e);
        std::vector<json> out;
        for (const std::string &s : e) out.push_back(json::parse(s));
        return out;
    }
};

TEST(MqttTracker, OnAtOnceOffAfterTheDelayAndOnePairPerAppearance) {
    Feed f;
    f.t.reset(1.0);
    f.at(0, {});
    EXPECT_EQ(f.t.kind(), 1);
    f.at(100, {0, 0});
    ASSERT_GE(f.t.labels().size(), 1u);
    EXPECT_TRUE(f.t.labels()[0].on);
    EXPECT_EQ(f.t.labels()[0].count, 2);
    f.at(200, {});      // absent, but not for a second yet
    EXPECT_TRUE(f.t.labels()[0].on);
    EXPECT_EQ(f.t.labels()[0].count, 0);  // the count follows the frame
    f.at(900, {0});     // back within the delay: the same appearance
    f.at(1800, {});
    EXPECT_TRUE(f.t.labels()[0].on);
    f.t.expire(f.start + milliseconds(1899), kLabels);
    EXPECT_TRUE(f.t.labels()[0].on);
    f.t.expire(f.start + milliseconds(1900), kLabels);  // a second after the last sighting, no frame needed
    EXPECT_FALSE(f.t.labels()[0].on);
    const std::vector<json> e = f.events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["type"], "new");
    EXPECT_EQ(e[0]["label"], "person");
    EXPECT_EQ(e[0]["start_ms"], 1000100);
    EXPECT_EQ(e[0]["box"], json({10, 20, 30, 40}));
    EXPECT_EQ(e[1]["type"], "end");
    EXPECT_EQ(e[1]["start_ms"], 1000100);
    EXPECT_EQ(e[1]["end_ms"], 1000900);
    EXPECT_DOUBLE_EQ(e[1]["best_score"].get<double>(), 0.78);
}

TEST(MqttTracker, SceneGenerationMovesOnlyWhenTheSetOfLabelsChanges) {
    Feed f;
    f.t.reset(1.0);
    f.at(0, {0});
    const uint64_t g = f.t.scene_generation();
    for (int ms = 66; ms < 600; ms += 66) f.at(ms, {0, 0, 0});  // counts change, the set does not
    EXPECT_EQ(f.t.scene_generation(), g);
    f.at(700, {0, 1});
    EXPECT_NE(f.t.scene_generation(), g);
}

TEST(MqttTracker, AClassifierFollowsItsBestClass) {
    mqtt_tracker_t t;
    t.reset(1.0);
    const clock_t_::time_point start = clock_t_::now();
    std::vector<uint8_t> scores = {10, 240};
    result_published_t r;
    r.frame = 1;
    r.time_ms = 5;
    r.scores = &scores;
    t.frame(r, kLabels, start);
    EXPECT_EQ(t.kind(), 2);
    EXPECT_EQ(t.best().cls, 1);
    EXPECT_EQ(t.best().raw, 240);
    scores = {250, 3};
    r.frame = 2;
    t.frame(r, kLabels, start + milliseconds(2000));
    EXPECT_EQ(t.best().cls, 0);
    EXPECT_FALSE(t.labels()[1].on);  // class 1 last best 2 s ago
    std::deque<std::string> e;
    t.take_events(&e);
    ASSERT_EQ(e.size(), 3u);  // new car; in the later frame new person, then end car
    EXPECT_EQ(json::parse(e[1])["label"], "person");
    EXPECT_EQ(json::parse(e[2])["type"], "end");
    EXPECT_EQ(json::parse(e[2])["label"], "car");
    EXPECT_FALSE(json::parse(e[0]).contains("box"));
}

TEST(MqttTracker, EndAllEndsEachOnceAndWaitingEventsStayBounded) {
    Feed f;
    f.t.reset(1.0);
    f.at(0, {0, 1});
    f.t.end_all(1000500, kLabels);
    f.t.end_all(1000600, kLabels);
    EXPECT_EQ(f.events().size(), 4u);  // two news, two ends, no more
    // A broker away for long: appearances keep coming, the oldest go.
    int ms = 1000;
    for (int i = 0; i < 100; ++i) {
        f.at(ms, {0});
        ms += 1100;
        f.at(ms, {});
        ms += 1100;
        f.at(ms, {});
    }
    const std::vector<json> e = f.events();
    EXPECT_EQ(e.size(), mqtt_tracker_t::kMaxEvents);
    EXPECT_GT(f.t.events_dropped(), 0u);
    EXPECT_EQ(e.back()["type"], "end");
}

}  // namespace
