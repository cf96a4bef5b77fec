// SPDX-License-Identifier: MIT
// A pseudo-terminal standing in for the board's UART: the slave is linked
// into the board root as dev/ttyS3, and a background thread drains the
// master so the service's blocking writes never stall.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &slave_path() const { return slave_path_; }
    // Creates <board_dir>/dev/ttyS3 as a link to the slave.
    void link_as(const std::string &link_path) const;
    // The terminal settings as the other side left them.
    bool attributes(struct termios *t) const;

    std::vector<uint8_t> bytes() const;  // everything received so far
    void clear();
    // Waits until at least n bytes arrived in total.
    bool wait_bytes(size_t n, std::chrono::milliseconds timeout) const;

  private:
    void drain();
    int master_ = -1;
    std::string slave_path_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<uint8_t> received_;
    std::thread reader_;
};

}  // namespace testing_support
