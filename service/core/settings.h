// SPDX-License-Identifier: MIT
// Settings, read once at start-up from the environment.
#pragma once

#include <string>

struct settings_t {
    std::string root;                  // VISIOND_ROOT: the board's file tree ("" on a board build)
    int http_port = 80;                // VISIOND_HTTP_PORT (simulated board; always 80 on a board build)
    std::string device_link_address;   // VISIOND_LINK_ADDRESS: the Host the guarded routes accept
    std::string default_web_password;  // VISIOND_DEFAULT_PASSWORD
    int stream_viewers = 8;            // VISIOND_STREAM_VIEWERS: viewers of /api/stream at once
    int stream_viewers_per_address = 4;    // VISIOND_STREAM_PER_ADDRESS: of those, from one client address
    int http_connections_per_address = 16; // VISIOND_HTTP_PER_ADDRESS: web connections one client address may hold
    int digest_nonce_lifetime_s = 300; // VISIOND_NONCE_LIFETIME: seconds a Digest nonce is accepted after its issue
    int rtsp_port = 554;               // VISIOND_RTSP_PORT (simulated board, default 8554; 554 on a board build)
    int rtsp_clients = 8;              // VISIOND_RTSP_CLIENTS: RTSP clients streaming at once
    std::string rtsp_address = "0.0.0.0";  // VISIOND_LISTEN_ADDRESS: where RTSP and discovery listen (simulated board: 127.0.0.1)
    int discovery_port = 3702;         // VISIOND_DISCOVERY_PORT: the WS-Discovery UDP port
};

// Reads the environment. A port or viewer count that is no number in its
// range, and on the simulated board a missing VISIOND_ROOT or a root
// without bin/reboot, are refused: returns false with *error set.
bool settings_load(std::string *error);
const settings_t &settings();
