// SPDX-License-Identifier: MIT
// The simulated board's supervisor: lays out the board, powers visiond on,
// prints the serial line's frames, power-cycles the board when bin/reboot
// asks (SIGUSR1), and powers it off on Ctrl-C or SIGTERM.
#pragma once

#include <cstddef>
#include <string>

#include "visiond_power.h"

struct simboard_config_t {
    std::string root;          // absolute path of the board root
    std::string template_dir;  // board/rootfs
    std::string models_dir;    // board/models (for the demo)
    bool demo = false;
    std::string demo_model = "yolov5-shapes.onnx";  // the file of models_dir that --demo installs
    int port = 8080;
    size_t classes = 0;        // 0: from the board's model files
    int boot_timeout_s = 60;   // how long visiond may take to answer on its port
    bool verbose = false;      // visiond's output on simboard's standard error instead of root/visiond.log
    std::string capture_path;  // "" or a file that gets every raw byte of the serial line
    bool paced = true;         // the line carries at most 11 520 bytes a second, as at 115200 baud
    visiond_boot_t boot;       // binary and argument; the settings are added by simboard_run
    std::string secret;        // the board's secret (set by simboard_run; "" on a root made without one)
};

// Runs until the board is powered off. Returns the process exit status:
// 0 after Ctrl-C/SIGTERM or when the reader of standard output went away,
// 1 when the board could not be brought up or visiond ended on its own.
int simboard_run(simboard_config_t config);
