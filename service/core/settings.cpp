// SPDX-License-Identifier: MIT
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

settings_t g_settings;

// The board's fixed address on its link to the host computer.
constexpr const char *kBoardLinkAddress = "172.16.110.1";
constexpr const char *kDefaultWebPassword = "845271";
// Each stream viewer holds one web worker for as long as it watches.
constexpr int kMaxStreamViewers = 64;
// Connections of one client address; the web server has 288 workers, 32
// of them kept for other addresses.
constexpr int kMaxConnectionsPerAddress = 256;
constexpr int kMaxRtspClients = 64;

std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

#ifndef VISIOND_BOARD_BUILD
bool is_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}
#endif

// A decimal number from 1 to max and nothing else, or 0.
int parse_count(const std::string &text, int max) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    int n = std::atoi(text.c_str());
    return n <= max ? n : 0;
}

}  // namespace

bool settings_load(std::string *error) {
    settings_t s;
    s.default_web_password = env_or("VISIOND_DEFAULT_PASSWORD", kDefaultWebPassword);
    s.stream_viewers = parse_count(env_or("VISIOND_STREAM_VIEWERS", "8"), kMaxStreamViewers);
    if (s.stream_viewers <= 0) {
        *error = "VISIOND_STREAM_VIEWERS must be a number from 1 to " + std::to_string(kMaxStreamViewers);
        return false;
    }
    s.stream_viewers_per_address = parse_count(env_or("VISIOND_STREAM_PER_ADDRESS", "4"), kMaxStreamViewers);
    if (s.stream_viewers_per_address <= 0) {
        *error = "VISIOND_STREAM_PER_ADDRESS must be a number from 1 to " + std::to_string(kMaxStreamViewers);
        return false;
    }
    s.http_connections_per_address = parse_count(env_or("VISIOND_HTTP_PER_ADDRESS", "16"), kMaxConnectionsPerAddress);
    if (s.http_connections_per_address <= 0) {
        *error = "VISIOND_HTTP_PER_ADDRESS must be a number from 1 to " + std::to_string(kMaxConnectionsPerAddress);
        return false;
    }
    s.rtsp_clients = parse_count(env_or("VISIOND_RTSP_CLIENTS", "8"), kMaxRtspClients);
    if (s.rtsp_clients <= 0) {
        *error = "VISIOND_RTSP_CLIENTS must be a number from 1 to " + std::to_string(kMaxRtspClients);
        return false;
    }
    s.discovery_port = parse_count(env_or("VISIOND_DISCOVERY_PORT", "3702"), 65535);
    if (s.discovery_port <= 0) {
        *error = "VISIOND_DISCOVERY_PORT must be a port number from 1 to 65535";
        return false;
    }
#ifdef VISIOND_BOARD_BUILD
    // The board's own paths from "/" and its own port: only the web settings
    // come from the environment (the init script's).
    s.device_link_address = env_or("VISIOND_LINK_ADDRESS", kBoardLinkAddress);
#else
    s.http_port = parse_count(env_or("VISIOND_HTTP_PORT", "80"), 65535);
    if (s.http_port <= 0) {
        *error = "VISIOND_HTTP_PORT must be a port number from 1 to 65535";
        return false;
    }
    s.rtsp_port = parse_count(env_or("VISIOND_RTSP_PORT", "8554"), 65535);
    if (s.rtsp_port <= 0) {
        *error = "VISIOND_RTSP_PORT must be a port number from 1 to 65535";
        return false;
    }
    // Like the web server, RTSP and discovery stay on the loopback interface
    // unless told otherwise (a test's own network namespace, say).
    s.rtsp_address = env_or("VISIOND_LISTEN_ADDRESS", "127.0.0.1");
    // A short nonce lifetime lets tests see stale nonces; the board keeps the default.
    s.digest_nonce_lifetime_s = std::atoi(env_or("VISIOND_NONCE_LIFETIME", "300").c_str());
    if (s.digest_nonce_lifetime_s <= 0) {
        *error = "VISIOND_NONCE_LIFETIME must be a number of seconds above 0";
        return false;
    }
    // The simulated board never touches the host's own /dev, /userdata or
    // flash, and never reboots the host: everything lives under the root.
    s.root = env_or("VISIOND_ROOT", "");
    if (s.root.empty()) {
        *error = "VISIOND_ROOT is not set: the simulated board needs its file tree (see docs/simulated-board.md)";
        return false;
    }
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    if (!is_executable(s.root + "/bin/reboot")) {
        *error = "VISIOND_ROOT " + s.root + " has no executable bin/reboot";
        return false;
    }
    // A browser sends the port in the Host header when it is not 80.
    std::string local = "127.0.0.1";
    if (s.http_port != 80) local += ":" + std::to_string(s.http_port);
    s.device_link_address = env_or("VISIOND_LINK_ADDRESS", local);
    // Shell commands find the board's own tools (reboot) first.
    std::string path = s.root + "/bin:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    // The board's reboot cuts this process's power when no supervisor runs.
    setenv("VISIOND_PID", std::to_string(getpid()).c_str(), 1);
    (void)kBoardLinkAddress;
#endif
    g_settings = s;
    return true;
}

const settings_t &settings() { return g_settings; }
