// SPDX-License-Identifier: MIT
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "wait.h"

namespace testing_support {

// Keeps a pseudo-terminal master open and collects what the other side writes to the slave. A
// background thread runs drain(), which appends to received_ under mutex_; bytes(), clear() and
// wait_bytes() go through the same lock, so a test may call them while data arrives.
Pty::Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    slave_path_ = name;
    reader_ = std::thread([this] { drain(); });
}

Pty::~Pty() {
    // The thread sees stop_ within one 50 ms poll, so the join is short. master_ is closed only
    // after it, because drain() still uses the descriptor.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
}

void Pty::link_as(const std::string &link_path) const {
    // symlink() fails on an existing name, so a link from an earlier run has to go first.
    unlink(link_path.c_str());
    if (symlink(slave_path_.c_str(), link_path.c_str()) != 0) throw std::runtime_error("cannot link " + link_path);
}

bool Pty::attributes(struct termios *t) const { return tcgetattr(master_, t) == 0; }

void Pty::drain() {
    uint8_t buf[4096];
    while (!stop_) {
        struct pollfd p = {master_, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.insert(received_.end(), buf, buf + n);
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            // No slave open at the moment: wait for the service to open it.
            usleep(20000);
        }
    }
}

std::vector<uint8_t> Pty::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void Pty::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

// Counts from the last clear(), since that empties received_.
bool Pty::wait_bytes(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return bytes().size() >= n; }, timeout);
}

}  // namespace testing_support
