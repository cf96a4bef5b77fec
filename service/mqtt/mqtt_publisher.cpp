// SPDX-License-Identifier: MIT
#include "mqtt_publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_path.h"
#include "labels.h"
#include "log.h"
#include "device_info.h"
#include "model_files.h"
#include "mqtt.h"
#include "mqtt_payload.h"
#include "program.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *kWord = "mqtt_publisher_func";
constexpr size_t kQueueDepth = 8;             // results waiting for the broker
constexpr int kKeepaliveSeconds = 15;         // the broker sends the will ~1.5x after a silent loss
constexpr auto kConnectTimeout = seconds(10);  // TCP, TLS and CONNACK together
constexpr auto kFirstRetry = seconds(1);
constexpr auto kMaxRetry = seconds(30);
constexpr auto kHeartbeat = seconds(1);       // an unchanged result goes out this often
// The rate is kept on average: a frame that comes a little early (frame
// times jitter) may use a result the previous gap left unused.
constexpr double kRateBurst = 2;
constexpr int kTickMs = 200;                  // program state, keep-alive and time-out checks
constexpr auto kGoodbyeTimeout = seconds(2);  // flushing "offline" and DISCONNECT at stop
constexpr int kStatusQos = 1;
constexpr int kResultQos = 0;
constexpr const char *kOnline = "online";
constexpr const char *kOffline = "offline";
constexpr const char *kDiscoveryPrefix = "homeassistant";

// The hand-off between the frame path and the publisher thread.
struct mqtt_queue_t {
    bool accepting = false;
    std::deque<std::string> items;
    double rate = 0;     // results a second, on average; 0: no limit
    double tokens = 0;   // results the rate allows now
    steady::time_point refilled{};
    uint64_t last_key = 0;
    steady::time_point last_taken{};
    bool taken_any = false;
    int wake_fd = -1;  // write end of the publisher's wake pipe
    mqtt_link_state_t state;
};

std::mutex mqtt_queue_mtx;  // guards mqtt_queue
mqtt_queue_t mqtt_queue;

struct publisher_t {
    mqtt_settings_t settings;
    mqtt_topics_t topics;
    int wake_r = -1, wake_w = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    size_t discovery_sent = 0;  // discovery messages published; the thread's own
};

// Owned by start and stop, which the caller serialises.
std::unique_ptr<publisher_t> mqtt_publisher;

std::once_flag mqtt_lib_once;

// One connection attempt and, once accepted, its life.
struct session_t {
    struct mosquitto *mosq = nullptr;
    bool connack = false;
    int connack_rc = 0;
    bool connected = false;
    steady::time_point started{};
    int status_sent = -2;  // program state last published as status
};

void on_connect(struct mosquitto *, void *obj, int rc) {
    session_t *s = static_cast<session_t *>(obj);
    s->connack = true;
    s->connack_rc = rc;
}

// The client library's own errors and warnings (a TLS failure's reason, for
// one) go to the log; its debug lines, which name every packet, do not.
void on_log(struct mosquitto *, void *, int level, const char *text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) LOG(kWord, "mqtt: %s\n", text);
}

std::string describe(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
    return mosquitto_strerror(rc);
}

void set_error(const std::string &why) {
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    mqtt_queue.state.last_error = why;
    mqtt_queue.state.connected = false;
}

void close_session(session_t *s) {
    if (s->mosq) mosquitto_destroy(s->mosq);
    *s = session_t{};
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    mqtt_queue.state.connected = false;
}

// The broker's CA goes to a file for libmosquitto; it is the settings
// file's "ca" text, written again for every publisher start.
bool write_ca_file(const std::string &pem, std::string *why) {
    const std::string path = board_path(kMqttCaPath);
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    if (fd >= 0) ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot write the CA file " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool open_session(const publisher_t *p, session_t *s, std::string *why) {
    const mqtt_settings_t &c = p->settings;
    s->started = steady::now();
    s->mosq = mosquitto_new(("visiond-" + p->topics.serial).c_str(), true, s);
    if (!s->mosq) {
        *why = "cannot create the MQTT client";
        return false;
    }
    mosquitto_int_option(s->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(s->mosq, on_connect);
    mosquitto_log_callback_set(s->mosq, on_log);
    if (!c.user.empty()) mosquitto_username_pw_set(s->mosq, c.user.c_str(), c.password.c_str());
    mosquitto_will_set(s->mosq, p->topics.status.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline,
                       kStatusQos, true);
#ifndef VISIOND_MQTT_NO_TLS  // without TLS the settings never have tls on
    if (c.tls) {
        int rc = mosquitto_tls_set(s->mosq, board_path(kMqttCaPath).c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(s->mosq, 1, nullptr, nullptr);  // verify the peer
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
            return false;
        }
    }
#endif
    errno = 0;
    int rc = mosquitto_connect_async(s->mosq, c.host.c_str(), c.port, kKeepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "cannot connect to " + c.host + ":" + std::to_string(c.port) + ": " + describe(rc, errno);
        return false;
    }
    return true;
}

bool publish(session_t *s, const std::string &topic, const std::string &payload, int qos, bool retain,
             std::string *why) {
    errno = 0;
    int rc = mosquitto_publish(s->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    *why = "publish to " + topic + " failed: " + describe(rc, errno);
    return false;
}

// As the result document shows it: without trailing blanks and line ends.
std::string display_label(std::string label) {
    const size_t end = label.find_last_not_of("\r\n \t");
    label.erase(end == std::string::npos ? 0 : end + 1);
    return label;
}

// One retained Home Assistant sensor per label: how many of that label the
// latest result holds, unavailable while the status is "offline".
bool publish_discovery(publisher_t *p, session_t *s, std::string *why) {
    std::vector<std::string> labels = load_labels(board_path(kLabelsPath));
    const std::string &serial = p->topics.serial;
    const std::string node = "visiond_" + serial;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string label = display_label(labels[i]);
        nlohmann::json config = {
            {"name", label},
            {"unique_id", node + "_label_" + std::to_string(i)},
            {"state_topic", p->topics.result},
            {"value_template", mqtt_discovery_value_template(static_cast<int>(i))},
            {"availability_topic", p->topics.status},
            {"state_class", "measurement"},
            {"device",
             {{"identifiers", {node}},
              {"name", "visiond " + serial},
              {"model", "smart camera module"},
              {"sw_version", rk_info_version()}}}};
        std::string topic = std::string(kDiscoveryPrefix) + "/sensor/" + node + "/label_" + std::to_string(i) + "/config";
        if (!publish(s, topic, config.dump(), kStatusQos, true, why)) return false;
    }
    // Labels of an earlier, longer list are removed from Home Assistant.
    for (size_t i = labels.size(); i < p->discovery_sent; ++i) {
        std::string topic = std::string(kDiscoveryPrefix) + "/sensor/" + node + "/label_" + std::to_string(i) + "/config";
        if (!publish(s, topic, "", kStatusQos, true, why)) return false;
    }
    p->discovery_sent = labels.size();
    return true;
}

// The status follows the program: "online" while it runs.
bool publish_status(publisher_t *p, session_t *s, std::string *why) {
    const int running = rk_program_status() == 1 ? 1 : 0;
    if (running == s->status_sent) return true;
    if (running && p->settings.discovery && !publish_discovery(p, s, why)) return false;
    if (!publish(s, p->topics.status, running ? kOnline : kOffline, kStatusQos, true, why)) return false;
    s->status_sent = running;
    return true;
}

// Sends waiting results while the connection takes them without piling up
// in the client library (whose own queue has no bound).
bool publish_results(const publisher_t *p, session_t *s, std::string *why) {
    while (!mosquitto_want_write(s->mosq)) {
        std::string payload;
        {
            std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
            if (mqtt_queue.items.empty()) return true;
            payload.swap(mqtt_queue.items.front());
            mqtt_queue.items.pop_front();
        }
        if (!publish(s, p->topics.result, payload, kResultQos, false, why)) return false;
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        ++mqtt_queue.state.published;
    }
    return true;
}

void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// One turn of the connection: wait for the socket or a wake-up, read and
// write what is due, then publish. False with *why when the connection ended.
bool step_session(publisher_t *p, session_t *s, std::string *why) {
    const mqtt_settings_t &c = p->settings;
    int sock = mosquitto_socket(s->mosq);
    if (sock < 0) {
        *why = "connection to " + c.host + ":" + std::to_string(c.port) + " closed";
        return false;
    }
    struct pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(s->mosq) ? POLLOUT : 0)), 0},
                            {p->wake_r, POLLIN, 0}};
    if (poll(fds, 2, kTickMs) < 0 && errno != EINTR) {
        *why = std::string("poll failed: ") + std::strerror(errno);
        return false;
    }
    if (fds[1].revents & POLLIN) drain(p->wake_r);
    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(s->mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT) && mosquitto_socket(s->mosq) >= 0)
        rc = mosquitto_loop_write(s->mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->mosq) >= 0) rc = mosquitto_loop_misc(s->mosq);
    const int saved_errno = errno;

    if (s->connack && s->connack_rc != 0) {
        *why = "broker " + c.host + ":" + std::to_string(c.port) + " refused the connection: " +
               mosquitto_connack_string(s->connack_rc);
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = (s->connected ? "connection to " : "cannot connect to ") + c.host + ":" + std::to_string(c.port) +
               ": " + describe(rc, saved_errno);
        return false;
    }
    if (s->connack && !s->connected) {
        s->connected = true;
        LOG(kWord, "mqtt: connected to %s:%d\n", c.host.c_str(), c.port);
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        mqtt_queue.state.connected = true;
        mqtt_queue.state.last_error.clear();
    }
    if (!s->connected) {
        if (steady::now() - s->started > kConnectTimeout) {
            *why = "no answer from " + c.host + ":" + std::to_string(c.port) + " within " +
                   std::to_string(std::chrono::duration_cast<seconds>(kConnectTimeout).count()) + " s";
            return false;
        }
        return true;
    }
    return publish_status(p, s, why) && publish_results(p, s, why);
}

// At stop: "offline" and a clean DISCONNECT (so the broker sends no will),
// flushed for a short while. An attempt still connecting is just dropped.
void say_goodbye(const publisher_t *p, session_t *s) {
    std::string why;
    if (!s->connected || !publish(s, p->topics.status, kOffline, kStatusQos, true, &why)) return;
    mosquitto_disconnect(s->mosq);
    const steady::time_point deadline = steady::now() + kGoodbyeTimeout;
    while (mosquitto_socket(s->mosq) >= 0 && mosquitto_want_write(s->mosq) && steady::now() < deadline) {
        struct pollfd fd = {mosquitto_socket(s->mosq), POLLOUT, 0};
        if (poll(&fd, 1, kTickMs) > 0 && mosquitto_loop_write(s->mosq, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

// Sleeps until `until`, or until a wake-up when stop is set.
void wait_for_retry(const publisher_t *p, steady::time_point until) {
    while (!p->stop) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - steady::now()).count();
        if (left <= 0) return;
        struct pollfd fd = {p->wake_r, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, kTickMs))) > 0) drain(p->wake_r);
    }
}

// Growing delay with some spread, so that a fleet does not come back to a
// restarted broker all in the same instant.
steady::duration spread(steady::duration d, std::minstd_rand &rng) {
    std::uniform_int_distribution<int> percent(80, 120);
    return d * percent(rng) / 100;
}

void mqtt_publisher_func(publisher_t *p) {
    std::minstd_rand rng(static_cast<unsigned>(steady::now().time_since_epoch().count()));
    steady::duration retry = kFirstRetry;
    session_t s;
    std::string why;
    while (!p->stop) {
        bool ok = s.mosq ? step_session(p, &s, &why) : open_session(p, &s, &why);
        if (ok) {
            if (s.connected) retry = kFirstRetry;
            continue;
        }
        const steady::duration wait = spread(retry, rng);
        LOG(kWord, "mqtt: %s; next try in %d ms\n", why.c_str(),
            static_cast<int>(std::chrono::duration_cast<milliseconds>(wait).count()));
        set_error(why);
        close_session(&s);
        retry = std::min<steady::duration>(retry * 2, kMaxRetry);
        wait_for_retry(p, steady::now() + wait);
    }
    if (s.mosq) say_goodbye(p, &s);
    close_session(&s);
}

}  // namespace


mqtt_topics_t mqtt_topics(const std::string &prefix, const std::string &serial) {
    return {prefix + "/" + serial + "/result", prefix + "/" + serial + "/status", serial};
}

void mqtt_publisher_start(const mqtt_settings_t &settings, const std::string &serial) {
    if (mqtt_publisher) return;
    std::call_once(mqtt_lib_once, [] { mosquitto_lib_init(); });
    auto p = std::make_unique<publisher_t>();
    p->settings = settings;
    p->topics = mqtt_topics(settings.prefix, serial);
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        LOG("mqtt_publisher_start", "mqtt: cannot create the wake pipe: %s\n", std::strerror(errno));
        return;
    }
    p->wake_r = fds[0];
    p->wake_w = fds[1];
    std::string why;
    if (settings.tls && !write_ca_file(settings.ca, &why)) LOG("mqtt_publisher_start", "mqtt: %s\n", why.c_str());
    {
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        mqtt_queue = mqtt_queue_t{};
        mqtt_queue.accepting = true;
        mqtt_queue.rate = settings.rate;
        mqtt_queue.tokens = 1;
        mqtt_queue.refilled = steady::now();
        mqtt_queue.wake_fd = p->wake_w;
        mqtt_queue.state.running = true;
    }
    try {
        p->thread = std::thread(mqtt_publisher_func, p.get());
    } catch (const std::system_error &e) {
        LOG("mqtt_publisher_start", "mqtt: publisher thread create fail! %s\n", e.what());
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        mqtt_queue = mqtt_queue_t{};
        close(p->wake_r);
        close(p->wake_w);
        return;
    }
    mqtt_publisher = std::move(p);
}

void mqtt_publisher_stop() {
    if (!mqtt_publisher) return;
    {
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        mqtt_queue.accepting = false;
        mqtt_queue.items.clear();
        mqtt_queue.wake_fd = -1;
    }
    mqtt_publisher->stop = true;
    if (write(mqtt_publisher->wake_w, "x", 1) < 0) {
        // A full pipe already wakes the thread.
    }
    mqtt_publisher->thread.join();
    close(mqtt_publisher->wake_r);
    close(mqtt_publisher->wake_w);
    mqtt_publisher.reset();
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    mqtt_queue.state.running = false;
    mqtt_queue.state.connected = false;
}

mqtt_link_state_t mqtt_publisher_state() {
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    return mqtt_queue.state;
}

namespace {

// The rate rule, under mqtt_queue_mtx: a changed result, or the same one
// once a second, while the rate (if any) allows (a token bucket).
bool due_locked(uint64_t key, steady::time_point now) {
    if (!mqtt_queue.accepting) return false;
    if (mqtt_queue.rate <= 0) mqtt_queue.tokens = 1;
    const double elapsed = std::chrono::duration<double>(now - mqtt_queue.refilled).count();
    mqtt_queue.tokens = std::min(kRateBurst, mqtt_queue.tokens + elapsed * mqtt_queue.rate);
    mqtt_queue.refilled = now;
    if (mqtt_queue.tokens < 1) return false;
    if (!mqtt_queue.taken_any) return true;
    return now - mqtt_queue.last_taken >= kHeartbeat || key != mqtt_queue.last_key;
}

}  // namespace

bool mqtt_publisher_wants(uint64_t key) {
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    return due_locked(key, steady::now());
}

void mqtt_publisher_offer(uint64_t key, const std::string &payload) {
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    const steady::time_point now = steady::now();
    if (!due_locked(key, now)) return;
    mqtt_queue.tokens -= 1;
    mqtt_queue.last_key = key;
    mqtt_queue.last_taken = now;
    mqtt_queue.taken_any = true;
    if (mqtt_queue.items.size() >= kQueueDepth) {
        mqtt_queue.items.pop_front();
        ++mqtt_queue.state.dropped;
    }
    mqtt_queue.items.push_back(payload);
    if (mqtt_queue.wake_fd >= 0 && write(mqtt_queue.wake_fd, "x", 1) < 0) {
        // A full pipe already wakes the thread.
    }
}
