// SPDX-License-Identifier: MIT
#include "serial_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "uart_serial_port.h"

// Sets up a pseudo-terminal pair as a serial line and takes it down again. Opening goes master,
// slave, raw mode, then the symlink at link_path; a failure on the way hands the half-filled line
// to serial_line_close, which skips descriptors still at -1.
bool serial_line_open(const std::string &link_path, serial_line_t *line, std::string *error) {
    line->master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0 ||
        ptsname_r(line->master, name, sizeof name) != 0) {
        *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        serial_line_close(line);
        return false;
    }
    fcntl(line->master, F_SETFD, FD_CLOEXEC);
    line->slave_path = name;
    line->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw from the start, so nothing written before visiond sets the line up is altered.
    if (line->slave < 0 || uart_serial_configure(line->slave) != 0) {
        *error = "cannot set up " + line->slave_path + ": " + std::strerror(errno);
        serial_line_close(line);
        return false;
    }
    // A link left by an earlier run would make symlink fail with EEXIST.
    unlink(link_path.c_str());
    if (symlink(name, link_path.c_str()) != 0) {
        *error = "cannot link " + link_path + ": " + std::strerror(errno);
        serial_line_close(line);
        return false;
    }
    // Recorded only once the link is made, so closing a fresh line after an earlier failure
    // unlinks nothing.
    line->link_path = link_path;
    return true;
}

// Resets the descriptors and the link path, so a second call does nothing.
void serial_line_close(serial_line_t *line) {
    if (!line->link_path.empty()) unlink(line->link_path.c_str());
    if (line->slave >= 0) close(line->slave);
    if (line->master >= 0) close(line->master);
    line->slave = line->master = -1;
    line->link_path.clear();
}
