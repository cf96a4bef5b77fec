// SPDX-License-Identifier: MIT
// The serial line's pace: the board's UART sends 115200 baud 8N1, ten bit
// times a byte, so the host end can read at most 11 520 bytes a second. The
// supervisor takes the line's bytes no faster than that; while it waits, the
// pseudo-terminal fills and visiond's write blocks, as a full UART transmit
// buffer would block it on the board.
#pragma once

#include <chrono>
#include <cstddef>

constexpr size_t kLineBytesPerSecond = 115200 / 10;

class LinePacer {
  public:
    using Clock = std::chrono::steady_clock;
    // bytes_per_second 0: no pacing.
    explicit LinePacer(size_t bytes_per_second) : rate_(bytes_per_second) {}
    bool paced() const { return rate_ != 0; }
    // How many bytes the line has carried since the last take, at most cap;
    // 0 until a piece is due.
    size_t allowance(Clock::time_point now, size_t cap);
    // n bytes of the allowance were read.
    void took(size_t n);
    // How long until the next byte is due (0 when one is due now).
    std::chrono::milliseconds wait(Clock::time_point now);

  private:
    // Bytes are taken in pieces of at least kPiece (about 5.6 ms of the
    // line), so a busy line wakes the supervisor some 180 times a second,
    // not once a byte; after a quiet spell up to kBurst come at once.
    static constexpr size_t kPiece = 64;
    static constexpr size_t kBurst = 128;
    size_t rate_;
    double credit_ = 0;  // bytes the line has carried and the reader not yet taken
    Clock::time_point last_{};
    bool started_ = false;
    void refill(Clock::time_point now);
};
