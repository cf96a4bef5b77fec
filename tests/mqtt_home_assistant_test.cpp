// SPDX-License-Identifier: MIT
// The Home Assistant side of the MQTT output against a real broker
// (mosquitto) and subscriber (mosquitto_sub): every discovery entry checked
// against Home Assistant's documented keys, the snapshot a real 640 x 480
// JPEG with the boxes, far fewer pictures than results, "detected" going
// on and off as a rectangle is hidden and shown again, new/end events in
// pairs, every stale retained entry cleared (a shorter label list, another
// discovery prefix, discovery off, the output off, Clean and Erase), and a broker restart
// that loses nothing retained.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_image.h"
#include "mqtt_broker.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Home Assistant's MQTT discovery keys (its MQTT Image, Binary sensor and
// Sensor integration pages, and the device, availability and origin
// blocks they share): what a payload must have and may have.
struct Schema {
    std::set<std::string> required, allowed;
};
const std::set<std::string> kEntityCommon = {
    "availability", "availability_mode", "availability_template", "availability_topic", "device",
    "enabled_by_default", "encoding", "entity_category", "entity_picture", "icon", "json_attributes_template",
    "json_attributes_topic", "name", "object_id", "default_entity_id", "origin", "qos", "unique_id", "platform"};
const std::map<std::string, Schema> kComponents = {
    // image: image_topic or url_topic; the picture's raw bytes on image_topic.
    {"image", {{"image_topic"}, {"image_topic", "content_type", "image_encoding", "url_topic", "url_template"}}},
    {"camera", {{"topic"}, {"topic", "image_encoding"}}},
    {"binary_sensor",
     {{"state_topic"},
      {"state_topic", "device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on",
       "value_template"}}},
    {"sensor",
     {{"state_topic"},
      {"state_topic", "device_class", "expire_after", "force_update", "last_reset_value_template", "options",
       "state_class", "suggested_display_precision", "unit_of_measurement", "value_template"}}},
};
const Schema kDevice = {{"identifiers"},
                        {"configuration_url", "connections", "hw_version", "identifiers", "manufacturer", "model",
                         "model_id", "name", "serial_number", "suggested_area", "sw_version", "via_device"}};
const Schema kAvailability = {{"topic"}, {"topic", "payload_available", "payload_not_available", "value_template"}};
const Schema kOrigin = {{"name"}, {"name", "sw_version", "support_url"}};
const std::set<std::string> kStateClasses = {"measurement", "total", "total_increasing"};

void expect_keys(const json &obj, const Schema &schema, const std::set<std::string> &also, const std::string &what) {
    ASSERT_TRUE(obj.is_object()) << what;
    for (const std::string &k : schema.required) EXPECT_TRUE(obj.contains(k)) << what << " lacks " << k;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        EXPECT_TRUE(schema.allowed.count(it.key()) || also.count(it.key())) << what << ": unknown key " << it.key();
}

// One discovery entry against the table, and what this board promises on
// top: a unique_id, availability on the status topic, a full device.
void check_entry(const std::string &topic, const json &c, const std::string &status_topic) {
    SCOPED_TRACE(topic);
    const std::string component = topic.substr(topic.find('/') + 1, topic.find('/', topic.find('/') + 1) -
                                                                         topic.find('/') - 1);
    ASSERT_TRUE(kComponents.count(component)) << component;
    expect_keys(c, kComponents.at(component), kEntityCommon, "entity");
    EXPECT_FALSE(c.contains("availability") && c.contains("availability_topic")) << "both availability forms";
    ASSERT_TRUE(c["unique_id"].is_string());
    ASSERT_TRUE(c["availability"].is_array());
    ASSERT_EQ(c["availability"].size(), 1u);
    expect_keys(c["availability"][0], kAvailability, {}, "availability");
    EXPECT_EQ(c["availability"][0]["topic"], status_topic);
    expect_keys(c["device"], kDevice, {}, "device");
    for (const char *k : {"configuration_url", "model", "sw_version", "serial_number", "name"})
        EXPECT_TRUE(c["device"][k].is_string()) << k;
    EXPECT_EQ(c["device"]["configuration_url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
    if (c.contains("origin")) expect_keys(c["origin"], kOrigin, {}, "origin");
    if (c.contains("state_class")) EXPECT_TRUE(kStateClasses.count(c["state_class"])) << c["state_class"];
    if (component == "image") EXPECT_EQ(c.value("content_type", "image/jpeg"), "image/jpeg");
}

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

std::vector<std::string> demo_labels() {
    std::vector<std::string> out;
    std::istringstream in(demo_file("labels.txt"));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// A small class 0 square that a wide class 1 rectangle, sweeping to and
// fro, hides for about four seconds and shows for about as long.
constexpr const char *kHideScene =
    R"({"background": [0, 0, 0], "rects": [{"class": 0, "x": 150, "y": 200, "w": 40, "h": 40},
        {"class": 1, "x": 320, "y": 120, "w": 320, "h": 240, "vx": -5}]})";
constexpr const char *kStillScene =
    R"({"background": [0, 0, 0], "rects": [{"class": 0, "x": 100, "y": 80, "w": 120, "h": 90}]})";

class MqttHomeAssistant : public ::testing::Test {
  protected:
    void SetUp() override {
        broker.start();
        board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
    }
    json settings(json extra = json::object()) const {
        json s = {{"enabled", true},   {"host", "127.0.0.1"},    {"port", broker.port()},
                  {"user", kBrokerUser}, {"password", kBrokerPassword}, {"discovery", true}};
        s.update(extra);
        return s;
    }
    void start_with(const json &s, const char *scene) {
        board.root.write_file("userdata/mqtt.json", s.dump());
        board.root.write_file("scene.json", scene);
        board.start({{"VISIOND_SIM_SCENE", board.root.path("scene.json")}}, {"1"});
        serial = board.get("/info/cpuid").body;
        ASSERT_EQ(serial.size(), 16u);
    }
    std::string topic(const std::string &leaf) const { return "visiond/" + serial + "/" + leaf; }
    // What the broker keeps retained under `filter` now: a fresh subscriber
    // gets it all before its probe comes back.
    std::map<std::string, std::string> retained(const std::string &filter) const {
        MqttSubscriber fresh(broker, filter);
        std::map<std::string, std::string> out;
        for (const MqttMessage &m : fresh.messages())
            if (m.retained) out[m.topic] = m.payload;
        return out;
    }
    bool wait_retained(const std::string &filter, const std::function<bool(const std::map<std::string, std::string> &)> &pred,
                       std::chrono::milliseconds timeout = 60s) const {
        return wait_until([&] { return pred(retained(filter)); }, timeout, 500ms);
    }
    static std::set<std::string> topics_of(const std::map<std::string, std::string> &m) {
        std::set<std::string> out;
        for (const auto &kv : m) out.insert(kv.first);
        return out;
    }
    // The discovery topics a detector with `labels` labels publishes.
    std::set<std::string> detector_entries(const std::string &prefix, size_t labels, bool snapshot = true) const {
        const std::string node = "visiond_" + serial;
        std::set<std::string> out;
        if (snapshot) out.insert(prefix + "/image/" + node + "/snapshot/config");
        for (size_t i = 0; i < labels; ++i) {
            out.insert(prefix + "/binary_sensor/" + node + "/label_" + std::to_string(i) + "_detected/config");
            out.insert(prefix + "/sensor/" + node + "/label_" + std::to_string(i) + "/config");
        }
        return out;
    }
    json state() { return json::parse(board.get("/system/mqtt").body)["state"]; }
    // The frames the program has taken so far (the result document's count).
    // Checks of rates against frames need the camera's pace: under qemu on a
    // loaded machine the detector can take under one frame a second.
    uint64_t frames_done() { return json::parse(board.get("/api/result").body).value("frame", uint64_t{0}); }
    static bool paced(double fps, const char *what) {
        if (fps >= kPacedFps) return true;
        std::printf("the detector took %.1f frames a second (under %.0f): not checked: %s\n", fps, kPacedFps, what);
        return false;
    }
    static constexpr double kPacedFps = 5;

    MqttBroker broker;
    WebBoard board;
    std::string serial;
};

TEST_F(MqttHomeAssistant, DiscoveryFollowsTheSchemaAndTheSnapshotShowsTheBoxes) {
    MqttSubscriber sub(broker);
    start_with(settings(), kStillScene);
    const std::vector<std::string> labels = demo_labels();
    const std::set<std::string> want = detector_entries("homeassistant", labels.size());
    ASSERT_TRUE(wait_retained("homeassistant/#", [&](const auto &m) { return topics_of(m) == want; }))
        << board.visiond().err();

    // Every entry against the table; unique ids unique; every state topic
    // an entry reads is retained on the broker.
    std::set<std::string> ids, state_topics;
    for (const auto &kv : retained("homeassistant/#")) {
        const json c = json::parse(kv.second);
        check_entry(kv.first, c, topic("status"));
        EXPECT_TRUE(ids.insert(c["unique_id"].get<std::string>()).second) << c["unique_id"];
        for (const char *k : {"state_topic", "image_topic"})
            if (c.contains(k)) state_topics.insert(c[k].get<std::string>());
        if (kv.first.find("/binary_sensor/") != std::string::npos)
            EXPECT_NE(c["name"].get<std::string>().find(" detected"), std::string::npos);
    }
    EXPECT_TRUE(wait_retained("visiond/#", [&](const auto &m) {
        for (const std::string &t : state_topics)
            if (!m.count(t)) return false;
        return true;
    })) << "a state topic is not retained";

    // The still scene: class 0 detected, counted once; the others not.
    auto states = retained("visiond/#");
    EXPECT_EQ(states[topic("label/0/detected")], "ON");
    EXPECT_EQ(states[topic("label/0/count")], "1");
    EXPECT_EQ(states[topic("label/1/detected")], "OFF");
    EXPECT_EQ(states[topic("label/1/count")], "0");
    EXPECT_EQ(states[topic("status")], "online");

    // The snapshot: a 640 x 480 JPEG with the white outline of the box the
    // "new" event gave.
    std::vector<MqttMessage> events = sub.on(topic("events"));
    ASSERT_FALSE(events.empty());
    const json first = json::parse(events.front().payload);
    ASSERT_EQ(first["type"], "new");
    const int l = first["box"][0], t = first["box"][1], r = first["box"][2], b = first["box"][3];
    RgbImage img;
    ASSERT_TRUE(decode_jpeg(states[topic("snapshot")], &img));
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    EXPECT_GT(mean_green_row(img, t, l + 4, r - 4), mean_green_row(img, t - 4, l + 4, r - 4) + 40);
    EXPECT_GT(mean_green_row(img, b, l + 4, r - 4), mean_green_row(img, b + 4, l + 4, r - 4) + 40);
    EXPECT_GT(mean_green_column(img, l, t + 4, b - 4), mean_green_column(img, l - 4, t + 4, b - 4) + 40);
    EXPECT_GT(mean_green_column(img, r, t + 4, b - 4), mean_green_column(img, r + 4, t + 4, b - 4) + 40);

    // The admin page's figures: the last topic published and when.
    const json st = state();
    EXPECT_GT(st["last_time_ms"].get<int64_t>(), 0);
    EXPECT_FALSE(st["last_topic"].get<std::string>().empty());
}

// A classifier: the snapshot and a best-class and a best-score sensor, no
// per-label entries; its best class on a retained topic of its own.
TEST_F(MqttHomeAssistant, AClassifierGetsItsBestClassSensors) {
    board.root.remove("userdata/model/yolov5.rknn");
    board.root.write_file("userdata/model/mobilenet.rknn", demo_file("mobilenet.rknn"));
    start_with(settings(), R"({"background": [220, 30, 30], "rects": [{"class": 1, "x": 20, "y": 20, "w": 60, "h": 40}]})");
    const std::string node = "visiond_" + serial;
    const std::set<std::string> want = {"homeassistant/image/" + node + "/snapshot/config",
                                        "homeassistant/sensor/" + node + "/best_class/config",
                                        "homeassistant/sensor/" + node + "/best_score/config"};
    ASSERT_TRUE(wait_retained("homeassistant/#", [&](const auto &m) { return topics_of(m) == want; }))
        << testing::PrintToString(topics_of(retained("homeassistant/#"))) << board.visiond().err();
    for (const auto &kv : retained("homeassistant/#")) {
        const json c = json::parse(kv.second);
        check_entry(kv.first, c, topic("status"));
        if (kv.first.find("/sensor/") != std::string::npos) EXPECT_EQ(c["state_topic"], topic("class"));
    }
    ASSERT_TRUE(wait_retained("visiond/#", [&](const auto &m) { return m.count(topic("class")) > 0; }));
    const json best = json::parse(retained("visiond/#")[topic("class")]);
    const std::vector<std::string> labels = demo_labels();
    ASSERT_TRUE(best["class"].is_number_integer()) << best.dump();
    ASSERT_LT(best["class"].get<size_t>(), labels.size());
    EXPECT_EQ(best["label"], labels[best["class"].get<size_t>()]);
    EXPECT_GE(best["score"].get<double>(), 0.0);
    EXPECT_LE(best["score"].get<double>(), 1.0);
    EXPECT_FALSE(retained("visiond/#").count(topic("label/0/detected")));
}

// The built-in scene moves: a result nearly every frame, a picture when the
// labels seen change (never more than once a second) or every
// snapshot_interval (2 s here).
TEST_F(MqttHomeAssistant, FarFewerPicturesThanResults) {
    board.root.write_file("userdata/mqtt.json", settings({{"snapshot_interval", 2}}).dump());
    MqttSubscriber sub(broker);
    board.start({}, {"1"});
    serial = board.get("/info/cpuid").body;
    ASSERT_TRUE(sub.wait_for([&](const auto &) { return sub.on(topic("snapshot")).size() >= 1; }, scaled(60s)))
        << board.visiond().err();
    const size_t pictures0 = sub.on(topic("snapshot")).size(), results0 = sub.on(topic("result")).size();
    const uint64_t frames0 = frames_done();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t pictures = sub.on(topic("snapshot")).size() - pictures0;
    const size_t results = sub.on(topic("result")).size() - results0;
    EXPECT_LE(pictures, static_cast<size_t>(elapsed) + 1);
    // A picture waits for the encoder no longer than a preview fetch does.
    if (paced(static_cast<double>(frames_done() - frames0) / elapsed, "a picture every 2 s, results > 3 pictures")) {
        EXPECT_GE(pictures, 2u) << "no picture every 2 s";
        EXPECT_GT(results, 3 * pictures) << pictures << " pictures";
    }
    for (const MqttMessage &m : sub.on(topic("snapshot"))) {
        RgbImage img;
        EXPECT_TRUE(decode_jpeg(m.payload, &img));
    }
}

TEST_F(MqttHomeAssistant, DetectedGoesOnAndOffAndEventsComeInPairs) {
    MqttSubscriber sub(broker);
    start_with(settings({{"clear_delay", 1}}), kHideScene);
    // ON, OFF once hidden for a second, ON again when shown.
    auto detected = [&] {
        std::vector<std::string> out;
        for (const MqttMessage &m : sub.on(topic("label/0/detected"))) out.push_back(m.payload);
        return out;
    };
    auto seen = [&](const std::vector<std::string> &want) {
        const std::vector<std::string> got = detected();
        size_t k = 0;
        for (const std::string &g : got)
            if (k < want.size() && g == want[k]) ++k;
        return k == want.size();
    };
    const uint64_t frames0 = frames_done();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sub.wait_for([&](const auto &) { return seen({"ON", "OFF", "ON"}); }, scaled(90s)))
        << testing::PrintToString(detected()) << board.visiond().err();
    // Frames more than clear_delay apart turn a label off between them.
    const bool at_pace = paced(static_cast<double>(frames_done() - frames0) /
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                               "few events against results, the wide rectangle never off");
    for (size_t i = 1; i < detected().size(); ++i) EXPECT_NE(detected()[i], detected()[i - 1]) << "repeated state";

    // Events: per label new, end, new, end... in time order, the end naming
    // its start; few of them (no message for frames in between).
    std::map<int, json> open;
    int64_t last_time = 0;
    size_t ends = 0;
    const std::vector<MqttMessage> events = sub.on(topic("events"));
    for (const MqttMessage &m : events) {
        EXPECT_FALSE(m.retained);
        const json e = json::parse(m.payload);
        const int cls = e["class"];
        if (e["type"] == "new") {
            EXPECT_FALSE(open.count(cls)) << "two news for class " << cls;
            EXPECT_TRUE(e["box"].is_array());
            EXPECT_GE(e["start_ms"].get<int64_t>(), last_time);
            last_time = e["start_ms"];
            open[cls] = e;
        } else {
            ASSERT_EQ(e["type"], "end");
            ASSERT_TRUE(open.count(cls)) << "end without new: " << e.dump();
            EXPECT_EQ(e["start_ms"], open[cls]["start_ms"]);
            EXPECT_GE(e["end_ms"].get<int64_t>(), e["start_ms"].get<int64_t>());
            EXPECT_GE(e["best_score"].get<double>(), open[cls]["score"].get<double>());
            EXPECT_GE(e["end_ms"].get<int64_t>(), last_time);
            last_time = e["end_ms"];
            open.erase(cls);
            ++ends;
        }
    }
    EXPECT_GE(ends, 1u);
    const size_t results = sub.on(topic("result")).size();
    if (at_pace) {
        EXPECT_LT(events.size() * 5, results) << "events at frame rate";
    }
    // The wide rectangle never leaves: one ON for class 1, never OFF.
    std::vector<MqttMessage> cover = sub.on(topic("label/1/detected"));
    ASSERT_FALSE(cover.empty());
    EXPECT_EQ(cover.front().payload, "ON");
    if (at_pace) {
        for (const MqttMessage &m : cover) EXPECT_EQ(m.payload, "ON");
    }
    // A count changes at most about once a second.
    EXPECT_LE(sub.on(topic("label/0/count")).size(), sub.on(topic("label/0/detected")).size() * 2 + 2);
}

TEST_F(MqttHomeAssistant, StaleEntriesAreClearedInEveryCase) {
    start_with(settings(), kStillScene);
    const size_t n = demo_labels().size();
    ASSERT_GT(n, 2u);
    ASSERT_TRUE(wait_retained("homeassistant/#", [&](const auto &m) {
        return topics_of(m) == detector_entries("homeassistant", n);
    })) << board.visiond().err();
    EXPECT_TRUE(board.root.exists("userdata/mqtt-published.json"));

    // 1. A shorter label list (the program restarted with it).
    board.root.write_file("userdata/model/labels.txt", demo_labels()[0] + "\n" + demo_labels()[1] + "\n");
    ASSERT_EQ(board.get("/program/stop").body, "0");
    ASSERT_EQ(board.get("/program/start").body, "0");
    EXPECT_TRUE(wait_retained("homeassistant/#", [&](const auto &m) {
        return topics_of(m) == detector_entries("homeassistant", 2);
    })) << testing::PrintToString(topics_of(retained("homeassistant/#")));
    EXPECT_FALSE(retained("visiond/#").count(topic("label/2/detected")));

    // 2. Another discovery prefix: the old entries go, the new ones come.
    ASSERT_EQ(board.post("/system/mqtt", json{{"discovery_prefix", "ha2"}}.dump()).body, "0");
    EXPECT_TRUE(wait_retained("#", [&](const auto &m) {
        std::set<std::string> discovery;
        for (const std::string &t : topics_of(m))
            if (t.rfind("visiond/", 0) != 0) discovery.insert(t);
        return discovery == detector_entries("ha2", 2);
    })) << testing::PrintToString(topics_of(retained("#")));

    // 3. Discovery off: no entry left; the states stay for other consumers.
    ASSERT_EQ(board.post("/system/mqtt", json{{"discovery", false}}.dump()).body, "0");
    EXPECT_TRUE(wait_retained("#", [&](const auto &m) {
        for (const std::string &t : topics_of(m))
            if (t.rfind("visiond/", 0) != 0) return false;
        return m.count(topic("label/0/detected")) > 0;
    })) << testing::PrintToString(topics_of(retained("#")));

    // And the output turned off: the old connection clears what it left,
    // only the status ("offline") stays.
    ASSERT_EQ(board.post("/system/mqtt", json{{"discovery", true}, {"discovery_prefix", "homeassistant"}}.dump()).body,
              "0");
    ASSERT_TRUE(wait_retained("homeassistant/#", [&](const auto &m) { return !m.empty(); })) << board.visiond().err();
    ASSERT_EQ(board.post("/system/mqtt", json{{"enabled", false}}.dump()).body, "0");
    EXPECT_EQ(topics_of(retained("#")), std::set<std::string>{topic("status")});
    EXPECT_EQ(retained("#")[topic("status")], "offline");

    // 4. Clean, then (with discovery on again) Erase: nothing of the board stays.
    for (const char *route : {"/system/clean", "/system/erase"}) {
        SCOPED_TRACE(route);
        if (board.root.exists("userdata/model/labels.txt") == false) {
            board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
            board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
        }
        ASSERT_EQ(board.post("/system/mqtt", settings({{"discovery_prefix", "homeassistant"}}).dump()).body, "0");
        (void)board.get("/program/start");
        ASSERT_TRUE(wait_retained("homeassistant/#", [&](const auto &m) { return m.size() > 2; }))
            << board.visiond().err();
        HttpRequest erase = board.anonymous(route);
        erase.method = "POST";  // a board without a secret of its own: no reset code
        const HttpResponse r = std::string(route) == "/system/erase" ? http_request(erase) : board.get(route);
        EXPECT_EQ(r.body, "0");
        EXPECT_EQ(topics_of(retained("#")), std::set<std::string>{}) << board.visiond().err();
        EXPECT_FALSE(board.root.exists("userdata/mqtt-published.json"));
    }
}

TEST_F(MqttHomeAssistant, ABrokerRestartLosesNothingRetained) {
    start_with(settings(), kStillScene);
    const size_t n = demo_labels().size();
    ASSERT_TRUE(wait_retained("#", [&](const auto &m) {
        // The still square counted (before the first frames its count is 0).
        return m.count(topic("snapshot")) && m.count(topic("label/0/count")) && m.at(topic("label/0/count")) == "1" &&
               m.count("homeassistant/image/visiond_" + serial + "/snapshot/config");
    })) << board.visiond().err();
    std::map<std::string, std::string> before = retained("#");
    EXPECT_EQ(before.size(), detector_entries("homeassistant", n).size() + 2 * n + 2);  // + snapshot, status
    broker.stop();
    broker.start();  // keeps nothing: the board must publish it all again
    ASSERT_TRUE(wait_retained("#", [&](const auto &m) { return topics_of(m) == topics_of(before); }, scaled(90s)))
        << testing::PrintToString(topics_of(retained("#"))) << board.visiond().err();
    std::map<std::string, std::string> after = retained("#");
    for (const auto &kv : before) {
        if (kv.first == topic("snapshot")) continue;  // a newer picture of the same scene
        EXPECT_EQ(after[kv.first], kv.second) << kv.first;
    }
    RgbImage img;
    EXPECT_TRUE(decode_jpeg(after[topic("snapshot")], &img));
}

}  // namespace
