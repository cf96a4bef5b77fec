// SPDX-License-Identifier: MIT
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "board_root.h"
#include "spawn.h"
#include "visiond_process.h"
#include "wait.h"

namespace testing_support {

namespace {

// Runs a real mosquitto broker and mosquitto_sub clients as child processes. The MqttBroker
// constructor prepares certificates, passwords, ports and a configuration in a temporary
// directory; start() launches the broker and waits for its listeners, and stop() ends it but keeps
// files and ports for another start. A subscriber writes what it receives to a file in that
// directory, which messages() parses afresh on each call. The broker must therefore be running
// before a subscriber is made, and must outlive its use.
constexpr const char *kMosquitto = "/usr/sbin/mosquitto";
constexpr const char *kMosquittoSub = "/usr/bin/mosquitto_sub";
// Reserved for the subscriber's readiness check: messages() drops whatever arrives on this topic.
constexpr const char *kProbeTopic = "test/probe";

std::string make_temp_dir(const char *name) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
    // mosquitto started as root runs as the user "mosquitto": it must read here.
    chmod(templ.c_str(), 0755);
    return templ;
}

// Tries a real TCP connection to the loopback address and closes it at once; no MQTT or TLS is
// spoken.
bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    return ok;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Ends a child: SIGTERM, a grace period, then SIGKILL; always reaped.
void end_child(pid_t pid) {
    // kill() with 0 or -1 would signal a whole group of processes, so a child that was never
    // started or has already ended must stop here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 250 tries 20 ms apart give the child about 5 seconds to end by itself.
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A CA key and self-signed certificate in dir/<name>.key and .pem.
void make_ca(const std::string &dir, const std::string &name) {
    // dir is quoted but name is not, so name must be a plain word. -nodes leaves the key
    // unencrypted, so nothing asks for a passphrase.
    if (run_shell("cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                  " -keyout " + name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name +
                  " >/dev/null 2>&1") != 0)
        throw std::runtime_error("openssl cannot make the test CA " + name);
}

}  // namespace

MqttBroker::MqttBroker() {
    dir_ = make_temp_dir("visiond-broker");
    make_ca(dir_, "ca");
    // Signs none of the broker's certificates, so a client that trusts only this CA must reject
    // the broker.
    make_ca(dir_, "other-ca");
    // The server certificate names the loopback address, which the camera
    // checks against the host it was given.
    write_text(dir_ + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
    // Both certificates come from the same request and so share server.key. The chmod lets the
    // mosquitto user read the files, keys included.
    if (run_shell("cd '" + dir_ + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                  " -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 &&"
                  " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                  " -extfile san.ext -out server.pem >/dev/null 2>&1 &&"
                  // the same certificate, expired yesterday, for a listener of its own
                  " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1"
                  " -extfile san.ext -out expired.pem >/dev/null 2>&1 && chmod 644 *") != 0)
        throw std::runtime_error("openssl cannot make the broker's certificate");
    if (run_shell("mosquitto_passwd -b -c '" + dir_ + "/passwd' " + kBrokerUser + " " + kBrokerPassword +
                  " >/dev/null 2>&1 && chmod 644 '" + dir_ + "/passwd'") != 0)
        throw std::runtime_error("mosquitto_passwd failed");
    ca_pem_ = read_whole_file(dir_ + "/ca.pem");
    // The three ports stay claimed until the destructor releases them, so a stop and a new start
    // use the same numbers.
    port_ = free_port();
    tls_port_ = free_port();  // never port_: that one is claimed
    expired_tls_port_ = free_port();
    std::ostringstream conf;
    // Order matters here: options after a "listener" line belong to that listener, so the first
    // one is plain and the other two use TLS. With per_listener_settings false, the password rules
    // at the top hold for all three.
    conf << "per_listener_settings false\n"
         << "allow_anonymous false\n"
         << "password_file " << dir_ << "/passwd\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "listener " << tls_port_ << " 127.0.0.1\n"
         << "cafile " << dir_ << "/ca.pem\n"
         << "certfile " << dir_ << "/server.pem\n"
         << "keyfile " << dir_ << "/server.key\n"
         << "listener " << expired_tls_port_ << " 127.0.0.1\n"
         << "cafile " << dir_ << "/ca.pem\n"
         << "certfile " << dir_ << "/expired.pem\n"
         << "keyfile " << dir_ << "/server.key\n";
    write_text(dir_ + "/mosquitto.conf", conf.str());
}

MqttBroker::~MqttBroker() {
    // The broker must be gone before its ports are released for others and its directory is
    // deleted.
    stop();
    release_port(port_);
    release_port(tls_port_);
    release_port(expired_tls_port_);
    if (!std::getenv("VISIOND_TEST_KEEP")) run_shell("rm -rf '" + dir_ + "'");
}

void MqttBroker::start() {
    SpawnOptions o;
    o.argv = {kMosquitto, "-c", dir_ + "/mosquitto.conf"};
    o.out_path = dir_ + "/broker.out";
    o.err_path = dir_ + "/broker.log";
    pid_ = spawn(o);
    // Waits until all three listeners accept, for up to 20 seconds. If that fails, pid_ is already
    // set, so the destructor still ends the child.
    if (!wait_until([&] { return accepts(port_) && accepts(tls_port_) && accepts(expired_tls_port_); }, std::chrono::milliseconds(20000)))
        throw std::runtime_error("mosquitto does not listen:\n" + log());
}

void MqttBroker::stop() {
    end_child(pid_);
    // Makes a second stop() do nothing, so a process id that the system has since reused is not
    // signalled.
    pid_ = -1;
}

std::string MqttBroker::other_ca_pem() const { return read_whole_file(dir_ + "/other-ca.pem"); }
std::string MqttBroker::log() const { return read_whole_file(dir_ + "/broker.log"); }

// Topic and payload stand in single quotes in a shell command, so neither may contain one. True
// means that mosquitto_pub exited with 0.
bool mqtt_publish(const MqttBroker &broker, const std::string &topic, const std::string &payload) {
    return run_shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -u " + kBrokerUser +
                     " -P " + kBrokerPassword + " -t '" + topic + "' -m '" + payload + "' >/dev/null 2>&1") == 0;
}

MqttSubscriber::MqttSubscriber(const MqttBroker &broker, const std::string &filter) {
    static int serial = 0;
    // Process id and serial together keep the output files of subscribers on one broker apart,
    // e.g. "sub4321-1.out" and "sub4321-2.out".
    const std::string base = broker.dir() + "/sub" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    SpawnOptions o;
    // messages() parses exactly this -F format, so the two must change together. The second -t
    // adds the probe topic to the caller's filter.
    o.argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", kBrokerUser,
              "-P", kBrokerPassword, "-t", filter, "-t", kProbeTopic, "-F", "%r %t %l %p"};
    o.out_path = out_path_;
    o.err_path = err_path_;
    pid_ = spawn(o);
    // The subscription is in place once a probe published after it comes back.
    bool ready = wait_until(
        [&] {
            // Sent again on each poll, because a probe published before the subscription exists is
            // not retained and would be lost.
            mqtt_publish(broker, kProbeTopic, "probe");
            return read_whole_file(out_path_).find(std::string(" ") + kProbeTopic + " ") != std::string::npos;
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(200));
    if (!ready) throw std::runtime_error("mosquitto_sub does not subscribe: " + read_whole_file(err_path_));
}

MqttSubscriber::~MqttSubscriber() { end_child(pid_); }

// Each message is "<retained> <topic> <length> <payload>\n": the length
// keeps binary payloads (a JPEG) whole; a message still being written is
// left for the next read.
std::vector<MqttMessage> MqttSubscriber::messages() const {
    std::vector<MqttMessage> out;
    const std::string text = read_whole_file(out_path_);
    size_t at = 0;
    while (at < text.size()) {
        // For "0 cam/x 5 hello" and its line end, the spaces are at a = 1, b = 7 and c = 9, the
        // payload starts at 10, and the next message at 9 + 1 + 5 + 1 = 16. Topics must not
        // contain spaces.
        const size_t a = text.find(' ', at);
        const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
        const size_t c = b == std::string::npos ? b : text.find(' ', b + 1);
        if (c == std::string::npos) break;
        const size_t length = std::strtoul(text.c_str() + b + 1, nullptr, 10);
        // The extra 1 is for the line end: a message counts only once its whole payload and that
        // byte are in the file.
        if (c + 1 + length + 1 > text.size()) break;
        MqttMessage m;
        m.retained = text.compare(at, a - at, "1") == 0;
        m.topic = text.substr(a + 1, b - a - 1);
        m.payload = text.substr(c + 1, length);
        at = c + 1 + length + 1;
        // Skipped only after `at` has moved on; otherwise the loop would read the same probe
        // forever.
        if (m.topic == kProbeTopic) continue;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<MqttMessage> MqttSubscriber::on(const std::string &topic) const {
    std::vector<MqttMessage> out;
    // messages() returns a fresh vector, so its elements can be moved out without affecting later
    // reads.
    for (MqttMessage &m : messages()) {
        if (m.topic == topic) out.push_back(std::move(m));
    }
    return out;
}

// Rereads the file every 50 ms and gives pred all messages received so far, not just new ones, so
// pred must expect to see the same message again.
bool MqttSubscriber::wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
                              std::chrono::milliseconds timeout) const {
    return wait_until([&] { return pred(messages()); }, timeout, std::chrono::milliseconds(50));
}

}  // namespace testing_support
