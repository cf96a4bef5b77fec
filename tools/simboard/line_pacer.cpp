// SPDX-License-Identifier: MIT
#include "line_pacer.h"

#include <algorithm>
#include <cmath>

// Keeps a credit of bytes that grows with time at the line's rate, up to kBurst, and that took()
// spends. allowance() and wait() both refill it first and share the threshold kPiece, so they
// agree on when bytes are due.
void LinePacer::refill(Clock::time_point now) {
    if (!started_) {
        started_ = true;
        last_ = now;
        credit_ = kBurst;
        return;
    }
    double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    credit_ = std::min(credit_ + seconds * static_cast<double>(rate_), static_cast<double>(kBurst));
}

size_t LinePacer::allowance(Clock::time_point now, size_t cap) {
    if (!paced()) return cap;
    refill(now);
    if (credit_ < kPiece) return 0;
    return std::min(cap, static_cast<size_t>(credit_));
}

void LinePacer::took(size_t n) {
    if (paced()) credit_ = std::max(0.0, credit_ - static_cast<double>(n));
}

std::chrono::milliseconds LinePacer::wait(Clock::time_point now) {
    if (!paced()) return std::chrono::milliseconds(0);
    refill(now);
    if (credit_ >= kPiece) return std::chrono::milliseconds(0);
    double ms = (kPiece - credit_) * 1000.0 / static_cast<double>(rate_);
    // Rounded up: at 11520 bytes a second an empty credit needs 5.56 ms, and waking after 5 would
    // find less than a piece.
    return std::chrono::milliseconds(static_cast<long>(std::ceil(ms)));
}
