// SPDX-License-Identifier: MIT
// Waiting for a condition with a generous deadline: tests run on busy,
// slow machines (sanitizers, ARM emulation), so they never sleep a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// Scales a deadline for slow runs (VISIOND_TEST_SLOWDOWN, e.g. 4 under qemu).
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Polls pred until it is true or the (scaled) deadline passes.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace testing_support
