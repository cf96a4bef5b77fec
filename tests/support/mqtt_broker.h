// SPDX-License-Identifier: MIT
// A real MQTT broker for tests: Debian's mosquitto on free loopback ports,
// with a password file (mosquitto_passwd) and a TLS listener whose test CA
// and server certificate openssl makes here. And a real subscriber
// (mosquitto_sub) that records every message it gets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

constexpr const char *kBrokerUser = "camera";
constexpr const char *kBrokerPassword = "n0t-the-web-password";

class MqttBroker {
  public:
    MqttBroker();  // the folder, CA, certificate, password file and ports; start() runs it
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    void start();  // runs mosquitto; throws unless both listeners accept in time
    void stop();   // SIGTERM, then SIGKILL when it lingers
    int port() const { return port_; }          // plain MQTT, login needed
    int tls_port() const { return tls_port_; }  // MQTT over TLS, login needed
    int expired_tls_port() const { return expired_tls_port_; }  // TLS with a certificate expired yesterday
    const std::string &ca_pem() const { return ca_pem_; }
    // The PEM text of a CA that did not sign the broker's certificate.
    std::string other_ca_pem() const;
    std::string log() const;
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::string ca_pem_;
    int port_ = 0, tls_port_ = 0, expired_tls_port_ = 0;
    pid_t pid_ = -1;
};

struct MqttMessage {
    bool retained = false;
    std::string topic, payload;
};

class MqttSubscriber {
  public:
    // Subscribes to `filter` with the broker's login; returns once a probe
    // message published after the subscription has come back.
    MqttSubscriber(const MqttBroker &broker, const std::string &filter = "#");
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber &) = delete;
    MqttSubscriber &operator=(const MqttSubscriber &) = delete;

    std::vector<MqttMessage> messages() const;           // in arrival order, probes left out
    std::vector<MqttMessage> on(const std::string &topic) const;
    bool wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
                  std::chrono::milliseconds timeout) const;

  private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
};

// Publishes one message with the broker's login (mosquitto_pub); true on success.
bool mqtt_publish(const MqttBroker &broker, const std::string &topic, const std::string &payload);

}  // namespace testing_support
