// SPDX-License-Identifier: MIT
// Board paths. Every path of the board ("/userdata/...", "/dev/ttyS3",
// "/sys/class/pwm/...") goes through board_path(): on a board build it is
// the path itself; on the simulated board it lies under the board root.
#pragma once

#include <string>

std::string board_path(const std::string &path);

// The board path as a shell word. On the simulated board: quoted in single
// quotes, embedded single quotes escaped, so a root path can never change
// what a command does. On a board build: the path itself (the service's own
// fixed paths), so the command lines are exactly the documented ones.
std::string shell_path(const std::string &path);
