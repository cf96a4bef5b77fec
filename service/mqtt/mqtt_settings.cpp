// SPDX-License-Identifier: MIT
#include "mqtt_settings.h"


#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "safe_file.h"

namespace {

using json = nlohmann::json;

// Turns JSON text into checked settings and back, and keeps them in a file. Both a request body
// and the stored file go through mqtt_settings_merge, which hands each key to apply_field and then
// checks the fields against each other. The get_ helpers check one value each and write their
// target only when it passes. Failures travel as false plus a text in *error, with fail as the
// common exit. Saving writes the full JSON through mqtt_file_replace, so what is written is what
// merge must accept on the next load.
constexpr size_t kMaxHostLength = 253;  // a DNS name
constexpr size_t kMaxCredentialLength = 256;
constexpr size_t kMaxPrefixLength = 128;
constexpr size_t kMaxCaLength = 60000;  // a few certificates of a chain
constexpr double kMaxRate = 1000;
constexpr double kMaxSnapshotInterval = 86400;
constexpr double kMinClearDelay = 1;  // a label's state changes at most about once a second
constexpr double kMaxClearDelay = 3600;
constexpr const char *kPemCertificate = "-----BEGIN CERTIFICATE-----";

// Returns false so that a check can set the text and leave in one return statement. error is
// written without a test, so callers must pass a real string.
bool fail(std::string *error, const std::string &text) {
    *error = text;
    return false;
}

bool get_bool(const json &v, const char *name, bool *out, std::string *error) {
    if (!v.is_boolean()) return fail(error, std::string(name) + ": must be true or false");
    *out = v.get<bool>();
    return true;
}

// max counts bytes, not characters, so a UTF-8 name with accents reaches the limit sooner.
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
        // isalnum is undefined for negative values, and char may be signed, hence the cast.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return false;
    }
    return true;
}

// A number within [lo, hi].
bool get_number(const json &v, const char *name, double lo, double hi, double *out, std::string *error) {
    // The type test must come first: get<double>() throws on a value that is not a number, and ||
    // stops before it. Both bounds are allowed values.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < lo || v.get<double>() > hi) {
        // A stream prints the limits short, as 86400, where std::to_string would give
        // 86400.000000.
        std::ostringstream msg;
        msg << name << ": must be a number from " << lo << " to " << hi;
        return fail(error, msg.str());
    }
    *out = v.get<double>();
    return true;
}

bool get_topic(const json &v, const char *name, std::string *out, std::string *error) {
    std::string text;
    if (!get_text(v, name, kMaxPrefixLength, &text, error)) return false;
    const std::string problem = mqtt_topic_setting_problem(text);
    if (!problem.empty()) return fail(error, std::string(name) + ": " + problem);
    *out = std::move(text);
    return true;
}

// Dispatches one key to its check. The fields are written straight into *s, some before their last
// check (host, ca), so on failure *s may be half changed. That is why merge passes a working copy.
// A new setting needs a branch here and an entry in both JSON writers below.
bool apply_field(const std::string &name, const json &v, mqtt_settings_t *s, std::string *error) {
    if (name == "enabled") return get_bool(v, "enabled", &s->enabled, error);
    if (name == "tls") return get_bool(v, "tls", &s->tls, error);
    if (name == "discovery") return get_bool(v, "discovery", &s->discovery, error);
    if (name == "host") {
        if (!get_text(v, "host", kMaxHostLength, &s->host, error)) return false;
        // An empty host is accepted here because it is a legal value while the output is off;
        // merge refuses it together with enabled.
        if (!s->host.empty() && !valid_host(s->host))
            return fail(error, "host: not a host name or address");
        return true;
    }
    if (name == "port") {
        // Only JSON integers pass, so 1883.0 is refused just as "1883" is. Reading as long long
        // keeps a number too big for int from being cut down before the range test.
        if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 65535)
            return fail(error, "port: must be a whole number from 1 to 65535");
        s->port = v.get<int>();
        return true;
    }
    if (name == "user") return get_text(v, "user", kMaxCredentialLength, &s->user, error);
    if (name == "password") return get_text(v, "password", kMaxCredentialLength, &s->password, error);
    if (name == "prefix") return get_topic(v, "prefix", &s->prefix, error);
    if (name == "discovery_prefix") return get_topic(v, "discovery_prefix", &s->discovery_prefix, error);
    if (name == "snapshot") return get_bool(v, "snapshot", &s->snapshot, error);
    if (name == "snapshot_interval")
        return get_number(v, "snapshot_interval", 0, kMaxSnapshotInterval, &s->snapshot_interval, error);
    if (name == "clear_delay") return get_number(v, "clear_delay", kMinClearDelay, kMaxClearDelay, &s->clear_delay, error);
    if (name == "ca") {
        if (!get_text(v, "ca", kMaxCaLength, &s->ca, error)) return false;
        // Looks only for the opening marker, anywhere in the text, so a chain or leading comment
        // lines pass. The certificate itself is not parsed here. Empty text clears the CA.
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
    // Unknown keys are an error instead of being skipped, so a misspelt setting is reported. The
    // same holds for the settings file: one unknown key makes the load fail.
    return fail(error, name + ": unknown setting");
}

}  // namespace

// The empty test comes first because front() and back() need at least one character.
std::string mqtt_topic_setting_problem(const std::string &t) {
    if (t.empty()) return "must not be empty";
    if (t.front() == '/' || t.back() == '/') return "must not start or end with /";
    if (t.front() == '$') return "must not start with $ (the broker's own topics)";
    if (t.find_first_of("+#") != std::string::npos) return "must not hold the wildcards + or #";
    // UTF-8, decoded so that the C1 controls (U+0080-U+009F, bytes C2 80..C2 9F) are seen.
    for (size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        uint32_t cp;
        size_t n;
        // The lead byte gives the sequence length n and the top bits of the code point. A stray
        // continuation byte (80..BF) or F8 and above matches no pattern and is refused.
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            return "not valid UTF-8";
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end never
        // indexes past the text.
        if (i + n > t.size()) return "not valid UTF-8";
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(t[i + k]);
            if ((cc & 0xC0) != 0x80) return "not valid UTF-8";
            // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 =
            // 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point that needs n bytes, indexed by n. It catches overlong forms: C0 AF
        // decodes to 0x2F, a "/" in two bytes, which is below 0x80 and so refused. Surrogates and
        // values above 0x10FFFF are not valid UTF-8 either.
        static const uint32_t kMinOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinOfLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "not valid UTF-8";
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "must not hold control characters";
        i += n;
    }
    return "";
}

bool mqtt_settings_merge(const std::string &json_text, mqtt_settings_t *s, std::string *error) {
    // With exceptions off, broken JSON comes back as a discarded value, which the next line tests.
    json doc = json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(error, "body: not a JSON object");
    // All work happens on a copy that replaces *s only at the very end, so an error at any point
    // leaves the caller's settings as they were.
    mqtt_settings_t next = *s;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!apply_field(it.key(), it.value(), &next, error)) return false;
    }
    // Checks across fields wait until all keys are applied, so their order does not matter:
    // {"enabled": true, "host": "broker"} passes although enabled is applied while host may still
    // be empty. They also see values kept from before, so clearing the host of an enabled output
    // fails.
    if (next.enabled && next.host.empty()) return fail(error, "host: needed when enabled");
#ifdef VISIOND_MQTT_NO_TLS
    if (next.tls) return fail(error, "tls: this visiond is built without TLS (VISIOND_MQTT_TLS=OFF)");
#endif
    if (next.tls && next.ca.empty()) return fail(error, "ca: needed when tls is on");
    *s = std::move(next);
    return true;
}

// password_set exists only in this answer; apply_field does not know the key, so merge refuses an
// object that holds it.
std::string mqtt_settings_public_json(const mqtt_settings_t &s) {
    json j = {{"enabled", s.enabled}, {"host", s.host},     {"port", s.port}, {"user", s.user},
              {"password_set", !s.password.empty()},    {"prefix", s.prefix}, {"tls", s.tls},
              {"ca", s.ca},           {"rate", s.rate},     {"discovery", s.discovery},
              {"discovery_prefix", s.discovery_prefix}, {"snapshot", s.snapshot},
              {"snapshot_interval", s.snapshot_interval}, {"clear_delay", s.clear_delay}};
    return j.dump();
}

// Each key must be one that apply_field accepts, since the load reads this text back through
// merge.
std::string mqtt_settings_file_json(const mqtt_settings_t &s) {
    json j = {{"enabled", s.enabled}, {"host", s.host}, {"port", s.port},  {"user", s.user},
              {"password", s.password}, {"prefix", s.prefix}, {"tls", s.tls}, {"ca", s.ca},
              {"rate", s.rate},       {"discovery", s.discovery}, {"discovery_prefix", s.discovery_prefix},
              {"snapshot", s.snapshot}, {"snapshot_interval", s.snapshot_interval}, {"clear_delay", s.clear_delay}};
    return j.dump(2) + "\n";
}

// *s is set to the defaults first, so after a failure the caller holds those and not its earlier
// values. Fields absent from the file also take their defaults, as the merge starts from a fresh
// record.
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

bool mqtt_file_replace(const std::string &path, const std::string &text, mode_t mode, std::string *error) {
    safe_file_options options;
    options.mode = mode;
    safe_file_t f;
    // The && chain stops at the first step that fails, so commit is reached only after a complete
    // write.
    if (safe_file_open(&f, path, options) && safe_file_write(&f, text.data(), text.size()) && safe_file_commit(&f))
        return true;
    // The error and the step are copied out before the abort, which gets the same object and could
    // change them.
    const int saved = f.error;
    const safe_file_step step = f.failed;
    safe_file_abort(&f);
    return fail(error, "cannot write " + path + " (" + safe_file_step_name(step) + "): " + std::strerror(saved));
}

bool mqtt_settings_save(const std::string &path, const mqtt_settings_t &s, std::string *error) {
    // Mode 0600 lets only the owner read the file.
    return mqtt_file_replace(path, mqtt_settings_file_json(s), 0600, error);
}
