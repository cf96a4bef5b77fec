// SPDX-License-Identifier: MIT
// The UART that carries result frames to the host: /dev/ttyS3, 115200 baud,
// 8N1, no flow control, raw, reads time out after one second. Without it the
// service has no purpose, so any failure here ends the process.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board_path.h"
#include "globals.h"
#include "log.h"
#include "media_steps.h"

namespace {

bool uart_open = false;

[[noreturn]] void uart_fail() {
    // Leave at once: the media path's threads are running, and the process
    // must not tear down objects they still use.
    std::fflush(nullptr);
    _exit(-1);
}

void uart_make_raw(struct termios *t) {
    t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    t->c_oflag &= ~(OPOST | ONLCR);
    t->c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t->c_cflag |= CS8 | CREAD | CLOCAL;
    t->c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL);
    t->c_cc[VTIME] = 10;
    t->c_cc[VMIN] = 0;
    cfsetispeed(t, B115200);
    cfsetospeed(t, B115200);
}

}  // namespace

void uart_init() {
    std::string path = board_path("/dev/ttyS3");
    serial_port = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (serial_port < 0) {
        LOG("uart_init", "open /dev/ttyS3 failed!\n");
        uart_fail();
    }
    struct termios tty;
    if (tcgetattr(serial_port, &tty) != 0) {
        close(serial_port);
        LOG("uart_init", "tcgetattr failed!\n");
        uart_fail();
    }
    uart_make_raw(&tty);
    if (tcsetattr(serial_port, TCSANOW, &tty) != 0) {
        close(serial_port);
        LOG("uart_init", "tcsetattr failed!\n");
        uart_fail();
    }
    uart_open = true;
}

void uart_deinit() {
    if (!uart_open) return;
    close(serial_port);
    uart_open = false;
    serial_port = -1;  // later writes fail instead of reaching a reused descriptor
}
