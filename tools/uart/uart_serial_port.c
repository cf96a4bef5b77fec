// SPDX-License-Identifier: MIT
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE
#include "uart_serial_port.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

// Provides the descriptor the serial bytes are read from: uart_serial_open opens the path and
// hands a terminal to uart_serial_configure, which edits its current settings.
int uart_serial_configure(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    // Frames are binary, so no byte may be altered: ISTRIP alone would turn the sync byte EB into
    // 6B.
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    t.c_oflag &= ~(tcflag_t)(OPOST | ONLCR);
    t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN);
    // A read blocks until at least one byte is there, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0) return -1;
    return tcsetattr(fd, TCSANOW, &t);
}

int uart_serial_open(const char *path) {
    int fd;
    if (strcmp(path, "-") == 0) return STDIN_FILENO;
    fd = open(path, O_RDONLY | O_NOCTTY);
    if (fd < 0) return -1;
    // Files and pipes have no line settings, so they skip this.
    if (isatty(fd) && uart_serial_configure(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
