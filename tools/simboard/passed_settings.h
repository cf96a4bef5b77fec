// SPDX-License-Identifier: MIT
// The settings simboard passes through to visiond from its own environment,
// as --help lists them. A new setting of visiond or of the simulated board
// gets one line here (name, what it does, in a few words); the test
// simboard_help_test checks that every VISIOND_ name the service reads is
// listed.
#pragma once

struct passed_setting_t {
    const char *name;
    const char *meaning;
};

constexpr passed_setting_t kPassedSettings[] = {
    {"VISIOND_DEFAULT_PASSWORD", "on a root without a secret only: web password of a new password file, and after an erase (845271)"},
    {"VISIOND_STREAM_VIEWERS", "viewers of /api/stream at once, 1 to 64 (8)"},
    {"VISIOND_STREAM_PER_ADDRESS", "of those, viewers from one client address (4)"},
    {"VISIOND_HTTP_PER_ADDRESS", "web connections one client address may hold (16)"},
    {"VISIOND_NONCE_LIFETIME", "seconds a Digest nonce is accepted after it was issued (300)"},
    {"VISIOND_RTSP_PORT", "the RTSP port of the video stream (8554)"},
    {"VISIOND_RTSP_CLIENTS", "RTSP clients streaming at once, 1 to 64 (8)"},
    {"VISIOND_DISCOVERY_PORT", "the WS-Discovery UDP port (3702)"},
    {"VISIOND_LISTEN_ADDRESS", "where RTSP and discovery listen (127.0.0.1)"},
    {"VISIOND_SIM_FPS", "camera frames a second, 0 = as fast as taken (15; also --fps)"},
    {"VISIOND_SIM_SCENE", "what the camera sees: a scene file, a folder of JPEGs, a video file or a V4L2 device (also --scene)"},
    {"VISIOND_SIM_NPU_THREADS", "threads of the simulated NPU for ONNX models (1)"},
    {"VISIOND_SIM_FAULTS", "platform calls made to fail: CALL=CODE[@N|#N],... (tests)"},
    {"VISIOND_SIM_VI_PRESET", "camera input left configured/enabled as by an earlier run (tests)"},
    {"VISIOND_SIM_TRACE", "file that gets a line per simulated platform call (tests)"},
    {"VISIOND_PASSWORD_FAULT", "STEP=fail|kill at a step of the password file write (tests)"},
};

// What simboard sets itself (any value in its environment is replaced).
constexpr passed_setting_t kSetSettings[] = {
    {"VISIOND_ROOT", "the board root (--root)"},
    {"VISIOND_HTTP_PORT", "the web port (--port)"},
    {"VISIOND_LINK_ADDRESS", "127.0.0.1:PORT, the one Host the control routes accept"},
    {"SIMBOARD_PID", "simboard's pid, for the board's bin/reboot"},
};
