// SPDX-License-Identifier: MIT
#include "mqtt_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr size_t kMaxHostLength = 253;  // a DNS name
constexpr size_t kMaxCredentialLength = 256;
constexpr size_t kMaxPrefixLength = 128;
constexpr size_t kMaxCaLength = 60000;  // a few certificates of a chain
constexpr double kMaxRate = 1000;
constexpr const char *kPemCertificate = "-----BEGIN CERTIFICATE-----";

bool fail(std::string *error, const std::string &text) {
    *error = text;
    return false;
}

bool get_bool(const json &v, const char *name, bool *out, std::string *error) {
    if (!v.is_boolean()) return fail(error, std::string(name) + ": must be true or false");
    *out = v.get<bool>();
    return true;
}

bool get_text(const json &v, const char *name, size_t max, std::string *out, std::string *error) {
    if (!v.is_string()) return fail(error, std::string(name) + ": must be a string");
    std::string text = v.get<std::string>();
    if (text.size() > max) return fail(error, std::string(name) + ": longer than " + std::to_string(max) + " bytes");
    if (text.find('\0') != std::string::npos) return fail(error, std::string(name) + ": holds a NUL character");
    *out = std::move(text);
    return true;
}

// A DNS name or an IPv4/IPv6 address: letters, digits and ".-:" only, so a
// host can never carry anything else to the resolver.
bool valid_host(const std::string &h) {
    if (h.empty() || h.size() > kMaxHostLength) return false;
    for (char c : h) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return false;
    }
    return true;
}

// Topic levels separated by "/", without the wildcards "+" and "#", and
// neither starting nor ending with "/".
bool valid_prefix(const std::string &p) {
    if (p.empty() || p.front() == '/' || p.back() == '/') return false;
    return p.find_first_of("+#") == std::string::npos;
}

bool apply_field(const std::string &name, const json &v, mqtt_settings_t *s, std::string *error) {
    if (name == "enabled") return get_bool(v, "enabled", &s->enabled, error);
    if (name == "tls") return get_bool(v, "tls", &s->tls, error);
    if (name == "discovery") return get_bool(v, "discovery", &s->discovery, error);
    if (name == "host") {
        if (!get_text(v, "host", kMaxHostLength, &s->host, error)) return false;
        if (!s->host.empty() && !valid_host(s->host))
            return fail(error, "host: not a host name or address");
        return true;
    }
    if (name == "port") {
        if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 65535)
            return fail(error, "port: must be a whole number from 1 to 65535");
        s->port = v.get<int>();
        return true;
    }
    if (name == "user") return get_text(v, "user", kMaxCredentialLength, &s->user, error);
    if (name == "password") return get_text(v, "password", kMaxCredentialLength, &s->password, error);
    if (name == "prefix") {
        if (!get_text(v, "prefix", kMaxPrefixLength, &s->prefix, error)) return false;
        if (!valid_prefix(s->prefix))
            return fail(error, "prefix: must be a topic without +, # or a leading or trailing /");
        return true;
    }
    if (name == "ca") {
        if (!get_text(v, "ca", kMaxCaLength, &s->ca, error)) return false;
        if (!s->ca.empty() && s->ca.find(kPemCertificate) == std::string::npos)
            return fail(error, "ca: not a PEM certificate");
        return true;
    }
    if (name == "rate") {
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0 || v.get<double>() > kMaxRate)
            return fail(error, "rate: must be a number from 0 (no limit) to 1000 (results a second)");
        s->rate = v.get<double>();
        return true;
    }
    return fail(error, name + ": unknown setting");
}

}  // namespace

bool mqtt_settings_merge(const std::string &json_text, mqtt_settings_t *s, std::string *error) {
    json doc = json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(error, "body: not a JSON object");
    mqtt_settings_t next = *s;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!apply_field(it.key(), it.value(), &next, error)) return false;
    }
    if (next.enabled && next.host.empty()) return fail(error, "host: needed when enabled");
#ifdef VISIOND_MQTT_NO_TLS
    if (next.tls) return fail(error, "tls: this visiond is built without TLS (VISIOND_MQTT_TLS=OFF)");
#endif
    if (next.tls && next.ca.empty()) return fail(error, "ca: needed when tls is on");
    *s = std::move(next);
    return true;
}

std::string mqtt_settings_public_json(const mqtt_settings_t &s) {
    json j = {{"enabled", s.enabled}, {"host", s.host},     {"port", s.port}, {"user", s.user},
              {"password_set", !s.password.empty()},    {"prefix", s.prefix}, {"tls", s.tls},
              {"ca", s.ca},           {"rate", s.rate},     {"discovery", s.discovery}};
    return j.dump();
}

std::string mqtt_settings_file_json(const mqtt_settings_t &s) {
    json j = {{"enabled", s.enabled}, {"host", s.host}, {"port", s.port},  {"user", s.user},
              {"password", s.password}, {"prefix", s.prefix}, {"tls", s.tls}, {"ca", s.ca},
              {"rate", s.rate},       {"discovery", s.discovery}};
    return j.dump(2) + "\n";
}

bool mqtt_settings_load(const std::string &path, mqtt_settings_t *s, std::string *error) {
    *s = mqtt_settings_t{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        return fail(error, std::string("cannot read: ") + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    mqtt_settings_t loaded;
    if (!mqtt_settings_merge(text.str(), &loaded, error)) return false;
    *s = std::move(loaded);
    return true;
}

bool mqtt_settings_save(const std::string &path, const mqtt_settings_t &s, std::string *error) {
    const std::string tmp = path + ".tmp";
    const std::string text = mqtt_settings_file_json(s);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(error, "cannot create " + tmp + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    int saved = errno;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        if (ok) saved = errno;
        unlink(tmp.c_str());
        return fail(error, "cannot write " + path + ": " + std::strerror(saved));
    }
    // The rename itself reaches the flash once the directory is synced.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}
