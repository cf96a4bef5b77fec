// SPDX-License-Identifier: MIT
#include "mqtt_publisher.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_path.h"
#include "labels.h"
#include "log.h"
#include "device_info.h"
#include "model_files.h"
#include "mqtt.h"
#include "media.h"
#include "mqtt_payload.h"
#include "mqtt_tracker.h"
#include "program.h"
#include "settings.h"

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
constexpr auto kStateHold = seconds(1);     // a count or best class changes at most this often
constexpr auto kSnapshotMinGap = seconds(1);  // never more than one picture a second
constexpr auto kClearFlush = seconds(4);      // the clearing messages acknowledged
constexpr const char *kOn = "ON";
constexpr const char *kOff = "OFF";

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
    // A clearing asked for by mqtt_publisher_clear_retained.
    uint64_t clear_asked = 0, clear_done = 0;
    bool clear_everything = false;
};

std::mutex mqtt_queue_mtx;  // guards mqtt_queue
std::condition_variable mqtt_queue_cv;  // a clearing done
mqtt_queue_t mqtt_queue;

// The label states and events, fed by the stages, read by the publisher.
struct mqtt_track_shared_t {
    bool active = false;
    mqtt_tracker_t tracker;
    std::vector<std::string> labels;  // the run's label list, read at its first result
    uint64_t last_frame = 0;
    double clear_delay = 2;
    int wake_fd = -1;
    uint64_t told = 0;  // the tracker's change generation last woken for
    uint64_t runs = 0;  // runs seen (a result whose frame count started again)
};

std::mutex mqtt_track_mtx;  // guards mqtt_track; never held with mqtt_queue_mtx
mqtt_track_shared_t mqtt_track;

struct publisher_t {
    mqtt_settings_t settings;
    mqtt_topics_t topics;
    int wake_r = -1, wake_w = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    // The thread's own from here on.
    std::set<std::string> remembered;  // retained topics published and not yet cleared
    std::vector<std::string> labels;   // the label list of the last announcement
    int kind = 0;                      // the tracker's kind announced (1 detector, 2 classifier)
    std::vector<int> sent_on, sent_count;  // as last published, -1: not yet
    std::vector<steady::time_point> count_sent_at;
    mqtt_best_class_t sent_best;
    bool best_sent = false;
    steady::time_point best_sent_at{};
    preview_jpeg_t picture;            // the last snapshot published
    steady::time_point picture_at{};
    uint64_t picture_generation = 0;   // the scene generation it showed
    bool cleared = false;              // a clearing was served: the publisher is about to stop
    bool cleared_everything = false;   // Clean or Erase: no "offline" at the goodbye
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
    uint64_t handed = 0;      // messages handed to libmosquitto
    uint64_t completed = 0;   // of them sent (QoS 0) or acknowledged by the broker (QoS 1)
    bool pruned = false;      // stale topics of other settings cleared
    bool announced = false;   // discovery and states published for run `announced_run`
    uint64_t announced_run = 0;
    void *ssl = nullptr;      // the TLS session, referenced to read its verify result
};

void on_connect(struct mosquitto *, void *obj, int rc) {
    session_t *s = static_cast<session_t *>(obj);
    s->connack = true;
    s->connack_rc = rc;
}

void on_publish(struct mosquitto *, void *obj, int) { ++static_cast<session_t *>(obj)->completed; }

// The client library's own errors and warnings (a TLS failure's reason, for
// one) go to the log; its debug lines, which name every packet, do not.
void on_log(struct mosquitto *, void *, int level, const char *text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) LOG(kWord, "mqtt: %s\n", log_escape(text, std::strlen(text)).c_str());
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

// OpenSSL's verify result of a failed TLS connection ("certificate has
// expired", "unable to get local issuer certificate", "hostname mismatch").
// libmosquitto brings libssl into the process; its functions are looked up
// there, so the service does not link OpenSSL itself.
struct ssl_api_t {
    int (*up_ref)(void *) = nullptr;
    void (*free)(void *) = nullptr;
    long (*verify_result)(const void *) = nullptr;
    const char *(*error_string)(long) = nullptr;
    void *(*peer_certificate)(const void *) = nullptr;  // SSL_get1_peer_certificate (a reference)
    void (*x509_free)(void *) = nullptr;
    int (*check_host)(void *, const char *, size_t, unsigned, char **) = nullptr;
    int (*check_ip)(void *, const char *, unsigned) = nullptr;
    void *(*peer_chain)(const void *) = nullptr;  // SSL_get_peer_cert_chain, kept even when verification failed
    void *(*sk_value)(const void *, int) = nullptr;
    bool usable() const { return up_ref && free && verify_result && error_string; }
};

const ssl_api_t &ssl_api() {
    static const ssl_api_t api = [] {
        ssl_api_t a;
        a.up_ref = reinterpret_cast<int (*)(void *)>(dlsym(RTLD_DEFAULT, "SSL_up_ref"));
        a.free = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_DEFAULT, "SSL_free"));
        a.verify_result = reinterpret_cast<long (*)(const void *)>(dlsym(RTLD_DEFAULT, "SSL_get_verify_result"));
        a.error_string = reinterpret_cast<const char *(*)(long)>(dlsym(RTLD_DEFAULT, "X509_verify_cert_error_string"));
        void *peer = dlsym(RTLD_DEFAULT, "SSL_get1_peer_certificate");
        if (!peer) peer = dlsym(RTLD_DEFAULT, "SSL_get_peer_certificate");  // OpenSSL 1.1
        a.peer_certificate = reinterpret_cast<void *(*)(const void *)>(peer);
        a.x509_free = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_DEFAULT, "X509_free"));
        a.check_host =
            reinterpret_cast<int (*)(void *, const char *, size_t, unsigned, char **)>(dlsym(RTLD_DEFAULT, "X509_check_host"));
        a.check_ip = reinterpret_cast<int (*)(void *, const char *, unsigned)>(dlsym(RTLD_DEFAULT, "X509_check_ip_asc"));
        a.peer_chain = reinterpret_cast<void *(*)(const void *)>(dlsym(RTLD_DEFAULT, "SSL_get_peer_cert_chain"));
        a.sk_value = reinterpret_cast<void *(*)(const void *, int)>(dlsym(RTLD_DEFAULT, "OPENSSL_sk_value"));
        return a;
    }();
    return api;
}

// Keeps a reference to the connection's TLS session once it exists, so its
// verify result can still be read after libmosquitto dropped it.
void hold_tls_session(session_t *s) {
    if (s->ssl || !s->mosq || !ssl_api().usable()) return;
    void *ssl = mosquitto_ssl_get(s->mosq);
    if (ssl && ssl_api().up_ref(ssl) == 1) s->ssl = ssl;
}

constexpr long kX509Unspecified = 1;        // X509_V_ERR_UNSPECIFIED
constexpr long kX509HostnameMismatch = 62;  // X509_V_ERR_HOSTNAME_MISMATCH

// libmosquitto checks the broker's name itself and fails the handshake
// with an unspecified verify error: the certificate, valid otherwise, is
// then checked against the name here to say so.
bool name_mismatch(const session_t *s, const std::string &host) {
    const ssl_api_t &api = ssl_api();
    if (!api.check_host || !api.check_ip) return false;
    auto matches = [&](void *cert) {
        return api.check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1 ||
               api.check_ip(cert, host.c_str(), 0) == 1;
    };
    if (api.peer_certificate && api.x509_free) {
        if (void *cert = api.peer_certificate(s->ssl)) {
            const bool ok = matches(cert);
            api.x509_free(cert);
            return !ok;
        }
    }
    // Without a verified peer the chain as received: the broker's own
    // certificate comes first.
    if (!api.peer_chain || !api.sk_value) return false;
    void *chain = api.peer_chain(s->ssl);
    void *leaf = chain ? api.sk_value(chain, 0) : nullptr;
    return leaf && !matches(leaf);
}

std::string tls_verify_reason(const session_t *s, const std::string &host) {
    if (!s->ssl) return "";
    long v = ssl_api().verify_result(s->ssl);
    if (v == 0) return "";  // X509_V_OK
    if (v == kX509Unspecified && name_mismatch(s, host)) v = kX509HostnameMismatch;
    const char *text = ssl_api().error_string(v);
    return text ? text : "";
}

void close_session(session_t *s) {
    if (s->mosq) mosquitto_destroy(s->mosq);
    if (s->ssl) ssl_api().free(s->ssl);
    *s = session_t{};
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    mqtt_queue.state.connected = false;
}

// The broker's CA goes to a file for libmosquitto; it is the settings
// file's "ca" text, written again for every publisher start.
bool write_ca_file(const std::string &pem, std::string *why) {
    return mqtt_file_replace(board_path(kMqttCaPath), pem, 0644, why);
}

// ---- the retained topics this board published ----

std::set<std::string> load_remembered() {
    std::set<std::string> out;
    std::ifstream in(board_path(kMqttPublishedPath), std::ios::binary);
    if (!in) return out;
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_object() && j["topics"].is_array()) {
        for (const nlohmann::json &t : j["topics"])
            if (t.is_string()) out.insert(t.get<std::string>());
    }
    return out;
}

void save_remembered(const publisher_t *p) {
    nlohmann::json j = {{"topics", p->remembered}};
    std::string why;
    if (!mqtt_file_replace(board_path(kMqttPublishedPath), j.dump() + "\n", 0600, &why))
        LOG(kWord, "mqtt: %s\n", log_escape(why).c_str());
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
    // No hold-back of QoS 1 messages behind unacknowledged ones (20 by
    // default): the clearing messages of Clean and Erase must all go out in
    // the short flush before the connection closes, in order. What waits in
    // the library stays bounded by the publisher (want_write checks).
    mosquitto_max_inflight_messages_set(s->mosq, 0);
    mosquitto_connect_callback_set(s->mosq, on_connect);
    mosquitto_publish_callback_set(s->mosq, on_publish);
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
    if (c.tls) hold_tls_session(s);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "cannot connect to " + c.host + ":" + std::to_string(c.port) + ": " + describe(rc, errno);
        return false;
    }
    return true;
}

int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool publish(session_t *s, const std::string &topic, const void *data, size_t size, int qos, bool retain,
             std::string *why) {
    errno = 0;
    int rc = mosquitto_publish(s->mosq, nullptr, topic.c_str(), static_cast<int>(size), data, qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++s->handed;
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        mqtt_queue.state.last_topic = topic;
        mqtt_queue.state.last_time_ms = wall_ms();
        return true;
    }
    *why = "publish to " + topic + " failed: " + describe(rc, errno);
    return false;
}

bool publish(session_t *s, const std::string &topic, const std::string &payload, int qos, bool retain,
             std::string *why) {
    return publish(s, topic, payload.data(), payload.size(), qos, retain, why);
}

// A retained message the board wants kept: remembered, so that it can be
// cleared once no longer wanted.
bool publish_kept(publisher_t *p, session_t *s, const std::string &topic, const void *data, size_t size,
                  std::string *why) {
    if (p->remembered.insert(topic).second) save_remembered(p);  // before it goes out
    return publish(s, topic, data, size, kStatusQos, true, why);
}

bool publish_kept(publisher_t *p, session_t *s, const std::string &topic, const std::string &payload,
                  std::string *why) {
    return publish_kept(p, s, topic, payload.data(), payload.size(), why);
}

// Clears (an empty retained message) every remembered topic that `keep`
// does not take, and forgets it.
template <class Keep>
bool clear_unwanted(publisher_t *p, session_t *s, Keep keep, std::string *why) {
    bool changed = false;
    for (auto it = p->remembered.begin(); it != p->remembered.end();) {
        if (keep(*it)) {
            ++it;
            continue;
        }
        if (!publish(s, *it, "", kStatusQos, true, why)) {
            if (changed) save_remembered(p);
            return false;
        }
        it = p->remembered.erase(it);
        changed = true;
    }
    if (changed) save_remembered(p);
    return true;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string node_of(const publisher_t *p) { return "visiond_" + p->topics.serial; }

// At each connection: what other settings published (another prefix or
// discovery prefix, discovery since turned off, snapshots since turned
// off) goes; the rest waits for the run's announcement, which knows the labels.
bool prune(publisher_t *p, session_t *s, std::string *why) {
    const mqtt_settings_t &c = p->settings;
    const std::string node = node_of(p);
    auto keep = [&](const std::string &t) {
        if (starts_with(t, p->topics.base)) return c.snapshot || t != p->topics.snapshot;
        if (!c.discovery || !starts_with(t, c.discovery_prefix + "/")) return false;
        if (t.find("/" + node + "/") == std::string::npos) return false;
        return c.snapshot || t.find("/image/") == std::string::npos;
    };
    return clear_unwanted(p, s, keep, why);
}

// The admin page as the broker's side sees the board: the connection's own
// address and the web port.
std::string configuration_url(session_t *s) {
    const int sock = mosquitto_socket(s->mosq);
    struct sockaddr_storage a = {};
    socklen_t len = sizeof a;
    if (sock < 0 || getsockname(sock, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = "";
    std::string h;
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&a)->sin_addr, host, sizeof host);
        h = host;
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&a)->sin6_addr, host, sizeof host);
        h = std::string("[") + host + "]";
    } else {
        return "";
    }
    const int port = settings().http_port;
    return "http://" + h + (port == 80 ? "" : ":" + std::to_string(port)) + "/admin/index.html";
}

// Once a run's first result is in (the model kind is known): the discovery
// entries, the clearing of what this run no longer wants (a shorter label
// list), and every state afresh (a broker that lost its retained messages
// gets them back).
bool announce(publisher_t *p, session_t *s, int kind, std::string *why) {
    const mqtt_settings_t &c = p->settings;
    p->labels = load_labels(board_path(kLabelsPath));
    p->kind = kind;
    std::set<std::string> wanted;
    for (const std::string &t : mqtt_state_topics(p->topics, kind, p->labels.size(), c.snapshot)) wanted.insert(t);
    std::vector<mqtt_entry_t> entries;
    if (c.discovery) {
        const mqtt_device_t device = {p->topics.serial, rk_info_version(), configuration_url(s)};
        entries = mqtt_discovery_entries(c.discovery_prefix, p->topics, device, kind, p->labels, c.snapshot);
        for (const mqtt_entry_t &e : entries) wanted.insert(e.topic);
    }
    if (!clear_unwanted(p, s, [&](const std::string &t) { return wanted.count(t) > 0; }, why)) return false;
    // Recorded before they go out, in one write: a power cut in between
    // leaves a topic remembered that was never published, never the reverse.
    const size_t known = p->remembered.size();
    p->remembered.insert(wanted.begin(), wanted.end());
    if (p->remembered.size() != known) save_remembered(p);
    for (const mqtt_entry_t &e : entries) {
        if (!publish_kept(p, s, e.topic, e.payload, why)) return false;
    }
    p->sent_on.assign(p->labels.size(), -1);
    p->sent_count.assign(p->labels.size(), -1);
    p->count_sent_at.assign(p->labels.size(), steady::time_point{});
    p->best_sent = false;
    if (c.snapshot && p->picture && !publish_kept(p, s, p->topics.snapshot, p->picture->data(), p->picture->size(), why))
        return false;
    s->announced = true;
    return true;
}

// The status follows the program: "online" while it runs.
bool publish_status(publisher_t *p, session_t *s, std::string *why) {
    const int running = rk_program_status() == 1 ? 1 : 0;
    if (running == s->status_sent) return true;
    if (!publish(s, p->topics.status, running ? kOnline : kOffline, kStatusQos, true, why)) return false;
    s->status_sent = running;
    if (!running) s->announced = false;
    return true;
}

// The detected and count states, the best class and the events, as they
// changed; a count or best class at most once a second.
bool publish_states(publisher_t *p, session_t *s, std::string *why) {
    std::vector<mqtt_label_track_t> tracks;
    mqtt_best_class_t best;
    std::deque<std::string> events;
    int kind;
    {
        std::lock_guard<std::mutex> lock(mqtt_track_mtx);
        kind = mqtt_track.tracker.kind();
        tracks = mqtt_track.tracker.labels();
        best = mqtt_track.tracker.best();
        mqtt_track.tracker.take_events(&events);
    }
    for (const std::string &e : events) {
        if (!publish(s, p->topics.events, e, kStatusQos, false, why)) return false;
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        ++mqtt_queue.state.events;
    }
    if (!s->announced || kind != p->kind) return true;
    const steady::time_point now = steady::now();
    if (kind == 1) {
        for (size_t i = 0; i < p->labels.size(); ++i) {
            const int on = i < tracks.size() && tracks[i].on ? 1 : 0;
            const int count = i < tracks.size() ? tracks[i].count : 0;
            if (on != p->sent_on[i]) {
                if (!publish_kept(p, s, p->topics.detected(i), on ? kOn : kOff, why)) return false;
                p->sent_on[i] = on;
            }
            if (count != p->sent_count[i] && now - p->count_sent_at[i] >= kStateHold) {
                if (!publish_kept(p, s, p->topics.count(i), std::to_string(count), why)) return false;
                p->sent_count[i] = count;
                p->count_sent_at[i] = now;
            }
        }
    } else if (kind == 2 && best.cls >= 0) {
        const bool changed = !p->best_sent || best.cls != p->sent_best.cls || best.raw != p->sent_best.raw;
        if (changed && now - p->best_sent_at >= kStateHold) {
            const std::string text = mqtt_best_class_json(mqtt_label_name(p->labels, best.cls), best.cls, best.raw);
            if (!publish_kept(p, s, p->topics.best, text, why)) return false;
            p->sent_best = best;
            p->best_sent = true;
            p->best_sent_at = now;
        }
    }
    return true;
}

// The newest preview picture (boxes drawn), when the detected labels
// changed or snapshot_interval passed, never more than once a second. The
// fetch is the web clients' shared one: it waits for the encoder no longer
// than a preview fetch does, and the frame path never waits for it.
bool publish_snapshot(publisher_t *p, session_t *s, std::string *why) {
    const mqtt_settings_t &c = p->settings;
    if (!c.snapshot || !s->announced || mosquitto_want_write(s->mosq)) return true;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mqtt_track_mtx);
        generation = mqtt_track.tracker.scene_generation();
    }
    const steady::time_point now = steady::now();
    const bool first = !p->picture;
    const bool changed = generation != p->picture_generation;
    const bool interval = c.snapshot_interval > 0 &&
                          now - p->picture_at >= std::chrono::duration<double>(c.snapshot_interval);
    if (!first && !changed && !interval) return true;
    if (!first && now - p->picture_at < kSnapshotMinGap) return true;
    preview_jpeg_t jpeg;
    if (rk_preview_jpeg_next(&jpeg) != 0 || !jpeg) {
        p->picture_at = now;  // tried: the next try after the gap
        return true;
    }
    if (!publish_kept(p, s, p->topics.snapshot, jpeg->data(), jpeg->size(), why)) return false;
    p->picture = std::move(jpeg);
    p->picture_at = now;
    p->picture_generation = generation;
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    ++mqtt_queue.state.snapshots;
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

// Writes out what libmosquitto holds, for a short while.
void flush(session_t *s, steady::duration limit) {
    const steady::time_point deadline = steady::now() + limit;
    while (mosquitto_socket(s->mosq) >= 0 && mosquitto_want_write(s->mosq) && steady::now() < deadline) {
        struct pollfd fd = {mosquitto_socket(s->mosq), POLLOUT, 0};
        if (poll(&fd, 1, kTickMs) > 0 && mosquitto_loop_write(s->mosq, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

// Writes and reads until the broker has acknowledged every message handed
// over (or the connection ends, or `limit` passes): true when it has.
bool settle(session_t *s, steady::duration limit) {
    const steady::time_point deadline = steady::now() + limit;
    while (s->completed < s->handed && steady::now() < deadline) {
        const int sock = mosquitto_socket(s->mosq);
        if (sock < 0) return false;
        struct pollfd fd = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(s->mosq) ? POLLOUT : 0)), 0};
        if (poll(&fd, 1, kTickMs) < 0 && errno != EINTR) return false;
        int rc = MOSQ_ERR_SUCCESS;
        if (fd.revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(s->mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && (fd.revents & POLLOUT) && mosquitto_socket(s->mosq) >= 0)
            rc = mosquitto_loop_write(s->mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS) return false;
    }
    return s->completed >= s->handed;
}

// A clearing asked for (Clean, Erase, the output turned off): every
// remembered topic, and with `everything` the status, emptied and written out.
bool serve_clear(publisher_t *p, session_t *s, std::string *why) {
    uint64_t asked;
    bool everything;
    {
        std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
        asked = mqtt_queue.clear_asked;
        everything = mqtt_queue.clear_everything;
        if (asked == mqtt_queue.clear_done) return true;
    }
    // The topics stay remembered until the broker has acknowledged their
    // clearing: a connection lost on the way clears them again next time.
    for (const std::string &t : p->remembered) {
        if (!publish(s, t, "", kStatusQos, true, why)) return false;
    }
    if (everything) {
        if (!publish(s, p->topics.status, "", kStatusQos, true, why)) return false;
        p->cleared_everything = true;
    }
    p->cleared = true;
    // Done only once the broker has them all: a stop right after must not
    // drop clearing messages still on their way.
    if (!settle(s, kClearFlush)) {
        *why = "the broker did not acknowledge the clearing in time";
        return false;
    }
    p->remembered.clear();
    save_remembered(p);
    LOG(kWord, "mqtt: retained messages cleared\n");
    std::lock_guard<std::mutex> lock(mqtt_queue_mtx);
    mqtt_queue.clear_done = asked;
    mqtt_queue_cv.notify_all();
    return true;
}

void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// The labels gone for clear_delay end, also while no frame comes; a
// stopped program ends them all.
void tick_tracker() {
    const bool running = rk_program_status() == 1;
    std::lock_guard<std::mutex> lock(mqtt_track_mtx);
    if (running) {
        mqtt_track.tracker.expire(steady::now(), mqtt_track.labels);
    } else {
        mqtt_track.tracker.end_all(wall_ms(), mqtt_track.labels);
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
    if (c.tls) hold_tls_session(s);
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(s->mosq, 1);
    if (c.tls) hold_tls_session(s);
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
        const std::string reason = tls_verify_reason(s, c.host);
        if (!reason.empty()) *why += " (certificate verify failed: " + reason + ")";
        return false;
    }
    if (s->connack && !s->connected) {
        s->connected = true;
        LOG(kWord, "mqtt: connected to %s:%d\n", log_escape(c.host).c_str(), c.port);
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
    if (!serve_clear(p, s, why)) return false;
    // Cleared before a stop (Clean, Erase, the output off or moved): nothing
    // more is published that the clearing would have to take back.
    if (p->cleared) return true;
    if (!s->pruned) {
        if (!prune(p, s, why)) return false;
        s->pruned = true;
    }
    if (!publish_status(p, s, why)) return false;
    if (s->status_sent == 1) {
        int kind;
        uint64_t run;
        {
            std::lock_guard<std::mutex> lock(mqtt_track_mtx);
            kind = mqtt_track.tracker.kind();
            run = mqtt_track.runs;
        }
        // A new run may come between two ticks (a quick stop and start): the
        // run count, not the status, tells.
        if (kind != 0 && (!s->announced || s->announced_run != run)) {
            if (!announce(p, s, kind, why)) return false;
            s->announced_run = run;
        }
    }
    return publish_states(p, s, why) && publish_snapshot(p, s, why) && publish_results(p, s, why);
}

// At stop: "offline" and a clean DISCONNECT (so the broker sends no will),
// flushed for a short while. An attempt still connecting is just dropped.
// After Clean or Erase the status was cleared too: no "offline" then.
void say_goodbye(const publisher_t *p, session_t *s) {
    std::string why;
    if (!s->connected) return;
    if (!p->cleared_everything && !publish(s, p->topics.status, kOffline, kStatusQos, true, &why)) return;
    mosquitto_disconnect(s->mosq);
    flush(s, kGoodbyeTimeout);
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
        tick_tracker();
        bool ok = s.mosq ? step_session(p, &s, &why) : open_session(p, &s, &why);
        if (ok) {
            if (s.connected) retry = kFirstRetry;
            continue;
        }
        const steady::duration wait = spread(retry, rng);
        LOG(kWord, "mqtt: %s; next try in %d ms\n", log_escape(why).c_str(),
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
    mqtt_topics_t t;
    t.base = prefix + "/" + serial + "/";
    t.result = t.base + "result";
    t.status = t.base + "status";
    t.snapshot = t.base + "snapshot";
    t.events = t.base + "events";
    t.best = t.base + "class";
    t.serial = serial;
    return t;
}

void mqtt_publisher_start(const mqtt_settings_t &settings, const std::string &serial) {
    if (mqtt_publisher) return;
    std::call_once(mqtt_lib_once, [] { mosquitto_lib_init(); });
    auto p = std::make_unique<publisher_t>();
    p->settings = settings;
    p->topics = mqtt_topics(settings.prefix, serial);
    p->remembered = load_remembered();
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        LOG("mqtt_publisher_start", "mqtt: cannot create the wake pipe: %s\n", std::strerror(errno));
        return;
    }
    p->wake_r = fds[0];
    p->wake_w = fds[1];
    std::string why;
    if (settings.tls && !write_ca_file(settings.ca, &why))
        LOG("mqtt_publisher_start", "mqtt: %s\n", log_escape(why).c_str());
    {
        std::lock_guard<std::mutex> lock(mqtt_track_mtx);
        mqtt_track.tracker.reset(settings.clear_delay);
        mqtt_track.tracker.take_events(nullptr);
        mqtt_track.active = true;
        mqtt_track.last_frame = 0;
        mqtt_track.clear_delay = settings.clear_delay;
        mqtt_track.wake_fd = p->wake_w;
    }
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
        {
            std::lock_guard<std::mutex> lock(mqtt_track_mtx);
            mqtt_track.active = false;
            mqtt_track.wake_fd = -1;
        }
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
    {
        std::lock_guard<std::mutex> lock(mqtt_track_mtx);
        mqtt_track.active = false;
        mqtt_track.wake_fd = -1;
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

void mqtt_publisher_frame(const result_published_t &r) {
    const steady::time_point now = steady::now();
    bool new_run;
    {
        std::lock_guard<std::mutex> lock(mqtt_track_mtx);
        if (!mqtt_track.active) return;
        new_run = mqtt_track.last_frame == 0 || r.frame <= mqtt_track.last_frame;
    }
    // A run's first result: its label list (read off the lock, once a run).
    std::vector<std::string> labels;
    if (new_run) labels = load_labels(board_path(kLabelsPath));
    int wake_fd = -1;
    {
        std::lock_guard<std::mutex> lock(mqtt_track_mtx);
        if (!mqtt_track.active) return;
        mqtt_track_shared_t &t = mqtt_track;
        if (new_run) {
            t.tracker.end_all(r.time_ms, t.labels);
            t.tracker.reset(t.clear_delay);
            for (std::string &l : labels) {
                const size_t end = l.find_last_not_of("\r\n \t");
                l.erase(end == std::string::npos ? 0 : end + 1);
            }
            t.labels.swap(labels);
            ++t.runs;
        }
        t.last_frame = r.frame;
        t.tracker.frame(r, t.labels, now);
        if (t.tracker.change_generation() != t.told) {
            t.told = t.tracker.change_generation();
            wake_fd = t.wake_fd;
        }
        if (wake_fd >= 0 && write(wake_fd, "x", 1) < 0) {
            // A full pipe already wakes the thread.
        }
    }
}

bool mqtt_publisher_clear_retained(bool everything, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mqtt_queue_mtx);
    if (!mqtt_queue.accepting || mqtt_queue.wake_fd < 0) return false;
    const uint64_t ticket = ++mqtt_queue.clear_asked;
    mqtt_queue.clear_everything = mqtt_queue.clear_everything || everything;
    if (write(mqtt_queue.wake_fd, "x", 1) < 0) {
        // A full pipe already wakes the thread.
    }
    return mqtt_queue_cv.wait_for(lock, timeout, [&] { return mqtt_queue.clear_done >= ticket; });
}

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
