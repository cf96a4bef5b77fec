// SPDX-License-Identifier: MIT
#include "login_limits.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "log.h"

namespace {

struct login_record_t {
    int failures = 0;
    int64_t locked_until = 0;
    int64_t last_failure = 0;
};

// Guards login_records; taken briefly, never with another lock.
std::mutex login_records_mtx;
std::unordered_map<std::string, login_record_t> login_records;

void forget_least_recent() {
    auto oldest = std::min_element(login_records.begin(), login_records.end(), [](const auto &a, const auto &b) {
        return a.second.last_failure < b.second.last_failure;
    });
    if (oldest != login_records.end()) login_records.erase(oldest);
}

}  // namespace

int64_t login_locked_for(const std::string &address, int64_t now) {
    std::lock_guard<std::mutex> lock(login_records_mtx);
    auto it = login_records.find(address);
    if (it == login_records.end() || it->second.locked_until <= now) return 0;
    return it->second.locked_until - now;
}

void login_failed(const std::string &address, int64_t now) {
    std::lock_guard<std::mutex> lock(login_records_mtx);
    if (login_records.find(address) == login_records.end() && login_records.size() >= kLoginTableSize)
        forget_least_recent();
    login_record_t &r = login_records[address];
    r.last_failure = now;
    if (++r.failures < kFreeLoginFailures) return;
    int steps = std::min(r.failures - kFreeLoginFailures, 20);
    int64_t seconds = std::min(kFirstLockoutSeconds << steps, kMaxLockoutSeconds);
    r.locked_until = now + seconds;
    LOG("check_digest", "login locked out for %llds: %s, %d failures\n", static_cast<long long>(seconds),
        log_escape(address).c_str(), r.failures);
}

void login_succeeded(const std::string &address) {
    std::lock_guard<std::mutex> lock(login_records_mtx);
    login_records.erase(address);
}
