// SPDX-License-Identifier: MIT
#include "wait.h"

#include <cstdlib>
#include <thread>

namespace testing_support {

// Deadlines are multiplied by a whole factor from the environment, never below 1; wait_until does
// this itself and then polls its condition until that deadline.
std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    const char *s = std::getenv("VISIOND_TEST_SLOWDOWN");
    int factor = s ? std::atoi(s) : 1;
    if (factor < 1) factor = 1;
    return base * factor;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        if (pred()) return true;
        // One last look, since the condition may have turned true just after the check above.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace testing_support
