// SPDX-License-Identifier: MIT
// The MQTT output against a real broker (mosquitto with a password file and
// a TLS listener): results and their topic and content, the retained status
// and the last will on a power cut, Home Assistant discovery, TLS with the
// right and a wrong CA, reconnection after the broker restarts, a refused
// login or an unreachable broker leaving the other outputs alone, the
// average rate, and settings changes while frames flow and the broker
// restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_broker.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::vector<std::string> demo_labels() {
    std::vector<std::string> out;
    std::istringstream in(demo_file("labels.txt"));
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// Settings that reach the test broker with its login.
json broker_settings(const MqttBroker &broker) {
    return {{"enabled", true}, {"host", "127.0.0.1"}, {"port", broker.port()}, {"user", kBrokerUser},
            {"password", kBrokerPassword}};
}

class MqttOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        broker.start();
        board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
    }
    // Starts visiond with the program running and `settings` as its file.
    void start_with(const json &settings, std::map<std::string, std::string> env = {}) {
        if (!settings.is_null()) board.root.write_file("userdata/mqtt.json", settings.dump());
        board.start(std::move(env), {"1"});
        serial = board.get("/info/cpuid").body;
        ASSERT_EQ(serial.size(), 16u);
    }
    std::string topic(const std::string &leaf) const { return "visiond/" + serial + "/" + leaf; }
    json state() { return json::parse(board.get("/system/mqtt").body)["state"]; }
    std::vector<json> results(const MqttSubscriber &sub) const {
        std::vector<json> out;
        for (const MqttMessage &m : sub.on(topic("result"))) out.push_back(json::parse(m.payload));
        return out;
    }
    bool wait_results(const MqttSubscriber &sub, size_t n, std::chrono::milliseconds timeout = 60s) const {
        return sub.wait_for([&](const std::vector<MqttMessage> &) { return results(sub).size() >= n; }, timeout);
    }
    std::string last_status(const MqttSubscriber &sub) const {
        auto s = sub.on(topic("status"));
        return s.empty() ? "" : s.back().payload;
    }
    bool wait_status(const MqttSubscriber &sub, const std::string &want, std::chrono::milliseconds timeout = 60s) {
        return sub.wait_for([&](const std::vector<MqttMessage> &) { return last_status(sub) == want; }, timeout);
    }
    // The UART and /api/json go on: new serial bytes and a new result text.
    void expect_other_outputs_flow() {
        const size_t bytes = board.serial().bytes().size();
        const std::string before = http_request(board.anonymous("/api/json")).body;
        EXPECT_TRUE(wait_until([&] { return board.serial().bytes().size() > bytes + 100; }, 30s)) << "UART stalled";
        EXPECT_TRUE(wait_until(
            [&] {
                std::string now = http_request(board.anonymous("/api/json")).body;
                return now.rfind("[[", 0) == 0 && now != before;
            },
            30s))
            << "/api/json stalled";
        // A fetch waits 200 ms for the next picture: on a slow machine (qemu) a
        // frame can take longer, so the preview counts once a fetch gets one.
        EXPECT_TRUE(wait_until([&] { return http_request(board.anonymous("/api/jpeg")).status == 200; }, 30s))
            << "/api/jpeg stalled";
    }

    MqttBroker broker;
    WebBoard board;
    std::string serial;
};

TEST_F(MqttOutput, ResultsStatusDiscoveryAndTheWillOnAPowerCut) {
    MqttSubscriber sub(broker);
    json settings = broker_settings(broker);
    settings["discovery"] = true;
    start_with(settings);

    ASSERT_TRUE(wait_results(sub, 10)) << board.visiond().err() << broker.log();
    ASSERT_TRUE(wait_status(sub, "online"));
    const std::vector<std::string> labels = demo_labels();
    uint64_t previous_frame = 0;
    for (const json &r : results(sub)) {
        // the result document of /api/result, while the detector runs
        EXPECT_EQ(r["state"], "running");
        EXPECT_EQ(r["model"], "detector");
        ASSERT_TRUE(r["detections"].is_array()) << r.dump();
        EXPECT_FALSE(r["detections"].empty()) << r.dump();
        for (const json &d : r["detections"]) {
            const int cls = d["class"].get<int>();
            ASSERT_GE(cls, 0);
            ASSERT_LT(cls, static_cast<int>(labels.size()));
            EXPECT_EQ(d["label"], labels[cls]);
            EXPECT_EQ(d["box"].size(), 4u);
        }
        EXPECT_GT(r["frame"].get<uint64_t>(), previous_frame) << "results out of order";
        previous_frame = r["frame"].get<uint64_t>();
    }
    // The same document /api/result serves: the same keys.
    json served = json::parse(http_request(board.anonymous("/api/result")).body);
    json published = results(sub).back();
    for (auto it = served.begin(); it != served.end(); ++it) EXPECT_TRUE(published.contains(it.key())) << it.key();

    // Home Assistant's entries (checked in full in mqtt_home_assistant_test):
    // per label a count sensor that keeps its unique_id and reads a state
    // topic of its own, published on a change only, not the result topic.
    const std::string node = "visiond_" + serial;
    MqttSubscriber discovery(broker, "homeassistant/sensor/#");
    ASSERT_TRUE(discovery.wait_for([&](const std::vector<MqttMessage> &m) { return m.size() >= labels.size(); }, 20s));
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string t = "homeassistant/sensor/" + node + "/label_" + std::to_string(i) + "/config";
        auto configs = discovery.on(t);
        ASSERT_EQ(configs.size(), 1u) << t;
        EXPECT_TRUE(configs[0].retained);
        json c = json::parse(configs[0].payload);
        EXPECT_EQ(c["name"], labels[i] + " count");
        EXPECT_EQ(c["state_topic"], topic("label/" + std::to_string(i) + "/count"));
        EXPECT_EQ(c["availability"][0]["topic"], topic("status"));
        EXPECT_EQ(c["unique_id"], node + "_label_" + std::to_string(i));
        EXPECT_EQ(c["device"]["identifiers"][0], node);
    }

    // A late subscriber gets the status as a retained message.
    {
        MqttSubscriber late(broker, topic("status"));
        ASSERT_TRUE(late.wait_for([](const std::vector<MqttMessage> &m) { return !m.empty(); }, 20s));
        EXPECT_TRUE(late.messages().front().retained);
        EXPECT_EQ(late.messages().front().payload, "online");
    }

    // Power cut: no goodbye from the board, so the broker sends its will.
    board.visiond().kill_now();
    ASSERT_TRUE(wait_status(sub, "offline")) << broker.log();
    MqttSubscriber after(broker, topic("status"));
    ASSERT_TRUE(after.wait_for([](const std::vector<MqttMessage> &m) { return !m.empty(); }, 20s));
    EXPECT_TRUE(after.messages().front().retained);
    EXPECT_EQ(after.messages().front().payload, "offline");
    // The password went to the broker only.
    EXPECT_EQ(board.visiond().err().find(kBrokerPassword), std::string::npos);
    EXPECT_EQ(board.visiond().out().find(kBrokerPassword), std::string::npos);
}

TEST_F(MqttOutput, StoppingTheProgramSaysOfflineAndStartingItOnline) {
    MqttSubscriber sub(broker);
    start_with(broker_settings(broker));
    ASSERT_TRUE(wait_status(sub, "online")) << board.visiond().err();
    ASSERT_EQ(board.get("/program/stop").body, "0");
    ASSERT_TRUE(wait_status(sub, "offline"));
    const size_t before = results(sub).size();
    ASSERT_EQ(board.get("/program/start").body, "0");
    ASSERT_TRUE(wait_status(sub, "online"));
    ASSERT_TRUE(wait_results(sub, before + 3));
    // A new run counts its frames from the start again.
    EXPECT_LT(results(sub)[before]["frame"].get<uint64_t>(), 30u);
}

TEST_F(MqttOutput, TlsWithTheBrokersCaAndNotWithAnother) {
    MqttSubscriber sub(broker);
    start_with(nullptr);
    json settings = broker_settings(broker);
    settings["port"] = broker.tls_port();
    settings["tls"] = true;
    settings["ca"] = broker.other_ca_pem();
    ASSERT_EQ(board.post("/system/mqtt", settings.dump()).body, "0");
    ASSERT_TRUE(board.visiond().wait_err("certificate verify failed", scaled(30s))) << board.visiond().err();
    EXPECT_FALSE(state()["connected"].get<bool>());
    // last_error says why, as OpenSSL reports it: the broker's chain ends in
    // a CA the board does not trust.
    EXPECT_TRUE(wait_until(
        [&] {
            return state()["last_error"].get<std::string>().find(
                       "certificate verify failed: self-signed certificate in certificate chain") != std::string::npos;
        },
        30s))
        << state().dump();
    expect_other_outputs_flow();
    EXPECT_TRUE(results(sub).empty());

    // The right CA, but the certificate expired yesterday.
    ASSERT_EQ(board.post("/system/mqtt", json{{"ca", broker.ca_pem()}, {"port", broker.expired_tls_port()}}.dump()).body,
              "0");
    EXPECT_TRUE(wait_until(
        [&] {
            return state()["last_error"].get<std::string>().find("certificate verify failed: certificate has expired") !=
                   std::string::npos;
        },
        30s))
        << state().dump();
    ASSERT_EQ(board.post("/system/mqtt", json{{"port", broker.tls_port()}}.dump()).body, "0");
    // The right CA but a name the certificate does not carry (it names 127.0.0.1).
    ASSERT_EQ(board.post("/system/mqtt", json{{"ca", broker.ca_pem()}, {"host", "localhost"}}.dump()).body, "0");
    EXPECT_TRUE(wait_until(
        [&] {
            return state()["last_error"].get<std::string>().find("certificate verify failed: hostname mismatch") !=
                   std::string::npos;
        },
        30s))
        << state().dump();
    ASSERT_EQ(board.post("/system/mqtt", json{{"host", "127.0.0.1"}}.dump()).body, "0");
    ASSERT_TRUE(wait_results(sub, 5)) << board.visiond().err() << broker.log();
    EXPECT_TRUE(state()["connected"].get<bool>());
    EXPECT_TRUE(board.root.exists("userdata/mqtt-ca.pem"));
}

TEST_F(MqttOutput, ReconnectsWithGrowingDelaysAfterTheBrokerRestarts) {
    start_with(broker_settings(broker));
    uint64_t last_before = 0;
    {
        MqttSubscriber sub(broker);
        ASSERT_TRUE(wait_results(sub, 3)) << board.visiond().err();
        broker.stop();
        last_before = results(sub).back()["frame"].get<uint64_t>();
    }
    // Three failed tries, each waiting longer than the one before.
    const std::regex retry("next try in ([0-9]+) ms");
    std::vector<int> delays;
    ASSERT_TRUE(wait_until(
        [&] {
            delays.clear();
            const std::string log = board.visiond().err();
            for (auto it = std::sregex_iterator(log.begin(), log.end(), retry); it != std::sregex_iterator(); ++it)
                delays.push_back(std::stoi((*it)[1]));
            return delays.size() >= 3;
        },
        60s))
        << board.visiond().err();
    EXPECT_LT(delays[0], delays[1]);
    EXPECT_LT(delays[1], delays[2]);
    expect_other_outputs_flow();

    broker.start();
    MqttSubscriber sub(broker);
    // The broker keeps nothing across its restart: the status comes again.
    ASSERT_TRUE(wait_status(sub, "online", 90s)) << board.visiond().err();
    ASSERT_TRUE(wait_results(sub, 3)) << board.visiond().err();
    EXPECT_TRUE(state()["connected"].get<bool>());
    // While the broker was away the queue kept the newest results: the
    // first one delivered comes after every dropped one.
    const uint64_t dropped = state()["dropped"].get<uint64_t>();
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(results(sub).front()["frame"].get<uint64_t>(), last_before + dropped);
}

TEST_F(MqttOutput, ARefusedLoginOrAnUnreachableBrokerLeavesTheCameraAlone) {
    struct Case {
        const char *name;
        json change;
        std::string reason;
    };
    const int closed_port = free_port();
    const std::vector<Case> cases = {
        {"wrong password", {{"password", "wrong-password"}}, "refused the connection: Connection Refused: not authorised"},
        {"no broker", {{"port", closed_port}}, "Connection refused"},
    };
    start_with(nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json settings = broker_settings(broker);
        settings.update(c.change);
        ASSERT_EQ(board.post("/system/mqtt", settings.dump()).body, "0");
        EXPECT_TRUE(board.visiond().wait_err(c.reason, scaled(30s))) << board.visiond().err();
        EXPECT_TRUE(wait_until([&] { return state()["last_error"].get<std::string>().find(c.reason) != std::string::npos; },
                               30s))
            << state().dump();
        EXPECT_FALSE(state()["connected"].get<bool>());
        expect_other_outputs_flow();
        // Results wait in the small queue; the oldest are dropped and counted.
        EXPECT_TRUE(wait_until([&] { return state()["dropped"].get<int>() > 0; }, 30s)) << state().dump();
    }
    EXPECT_EQ(board.visiond().err().find("wrong-password"), std::string::npos);
    EXPECT_EQ(board.visiond().err().find(kBrokerPassword), std::string::npos);
}

// A still scene gives the same result every frame: it goes out once a
// second, not at the frame rate. A moving one at rate 2 stays at two a
// second on average. Only upper bounds: a slow machine sends fewer.
TEST_F(MqttOutput, ChangedResultsOnlyAndNeverAboveTheRate) {
    board.root.write_file("scene.json",
                          R"({"background": [0, 0, 0], "rects": [{"class": 0, "x": 100, "y": 80, "w": 120, "h": 90}]})");
    MqttSubscriber sub(broker);
    start_with(broker_settings(broker), {{"VISIOND_SIM_SCENE", board.root.path("scene.json")}});
    ASSERT_TRUE(wait_results(sub, 2)) << board.visiond().err();
    auto window = [&](std::chrono::seconds length) {
        const size_t before = results(sub).size();
        const uint64_t frame_before = results(sub).back()["frame"].get<uint64_t>();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::vector<json> r = results(sub);
        return std::make_tuple(r.size() - before, r.back()["frame"].get<uint64_t>() - frame_before, elapsed);
    };
    auto [still_sent, still_frames, still_s] = window(5s);
    EXPECT_LE(still_sent, static_cast<size_t>(still_s) + 2) << still_frames << " frames";
    EXPECT_GT(still_frames, still_sent) << "every frame was sent although nothing changed";

    board.root.remove("scene.json");
    MqttSubscriber moving(broker);
    json settings = broker_settings(broker);
    settings["rate"] = 2;
    // The built-in scene moves; a restart of visiond brings it back.
    board.root.write_file("userdata/mqtt.json", settings.dump());
    board.visiond().kill_now();
    board.start({}, {"1"});
    ASSERT_TRUE(wait_results(moving, 2)) << board.visiond().err();
    const size_t before = results(moving).size();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(results(moving).size() - before, static_cast<size_t>(2 * elapsed) + 2);
}

// Settings changes from several clients at once while frames flow and the
// broker restarts: every change answers, nothing crashes or hangs, and the
// last settings win.
TEST_F(MqttOutput, SettingsStormWhileTheBrokerRestarts) {
    start_with(broker_settings(broker));
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                json change = {{"enabled", (i + t) % 2 == 0}, {"rate", 1 + i}};
                if (board.post("/system/mqtt", change.dump()).body == "0") ++answered;
                (void)board.get("/system/mqtt");
            }
        });
    }
    broker.stop();
    broker.start();
    for (std::thread &c : clients) c.join();
    EXPECT_EQ(answered.load(), 32);
    ASSERT_TRUE(board.visiond().running());

    MqttSubscriber sub(broker);
    ASSERT_EQ(board.post("/system/mqtt", json{{"enabled", true}, {"rate", 15}}.dump()).body, "0");
    ASSERT_TRUE(wait_results(sub, 3)) << board.visiond().err();
    json file = json::parse(board.root.read_file("userdata/mqtt.json"));
    EXPECT_EQ(file["enabled"], true);
    EXPECT_EQ(file["rate"], 15);
}

}  // namespace
