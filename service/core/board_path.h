// Board paths. Every path of the board ("/userdata/...", "/dev/ttyS3",
// "/sys/class/pwm/...") goes through board_path(): on a board build it is
// the path itself; on the simulated board it lies under the board root.
#pragma once

#include <string>

std::string board_path(const std::string &path);

// The board path quoted for the shell: single quotes, with embedded single
// quotes escaped, so a path can never change what a command does.
std::string shell_path(const std::string &path);
