// SPDX-License-Identifier: MIT
// The board's UART as a pseudo-terminal pair: the slave is linked into the
// board root as dev/ttyS3 for visiond, the master is the host's end of the
// line. The supervisor keeps the slave open itself, so the line stays up
// while visiond is power-cycled.
#pragma once

#include <string>

struct serial_line_t {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    std::string link_path;
};

// Opens the pair and links the slave as link_path. False with *error set on failure.
bool serial_line_open(const std::string &link_path, serial_line_t *line, std::string *error);
void serial_line_close(serial_line_t *line);
