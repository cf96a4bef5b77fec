// SPDX-License-Identifier: MIT
#include "login_limits.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "log.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerToken = kMsPerSecond / kBoardFailuresPerSecond;

struct login_record_t {
    int failures = 0;
    int64_t locked_until_ms = 0;
    int64_t last_seen_ms = 0;  // its last failure, or its last refused try
};

// Guards every variable below; taken briefly, never with another lock.
std::mutex login_records_mtx;
std::unordered_map<std::string, login_record_t> login_records;
// The board-wide budget of failed checks: a bucket of kBoardFailureBurst
// tokens, one back every kMsPerToken.
int board_tokens = kBoardFailureBurst;
int64_t board_tokens_at_ms = 0;  // when the last token came back (or the bucket was last full)
std::list<std::string> trusted;  // the most recent first

void refill(int64_t now_ms) {
    if (board_tokens >= kBoardFailureBurst) {
        board_tokens_at_ms = now_ms;
        return;
    }
    int64_t gained = (now_ms - board_tokens_at_ms) / kMsPerToken;
    if (gained <= 0) return;
    board_tokens = static_cast<int>(std::min<int64_t>(kBoardFailureBurst, board_tokens + gained));
    board_tokens_at_ms += gained * kMsPerToken;
}

bool is_trusted(const std::string &address) {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

// The entry to give up for a new address: the one quiet for longest among
// those not locked now, else among all.
void forget_one(int64_t now_ms) {
    auto victim = login_records.end();
    bool victim_locked = true;
    for (auto it = login_records.begin(); it != login_records.end(); ++it) {
        bool locked = it->second.locked_until_ms > now_ms;
        if (victim == login_records.end() || (victim_locked && !locked) ||
            (locked == victim_locked && it->second.last_seen_ms < victim->second.last_seen_ms)) {
            victim = it;
            victim_locked = locked;
        }
    }
    if (victim != login_records.end()) login_records.erase(victim);
}

}  // namespace

int64_t login_check_begin(const std::string &address, int64_t now_ms, bool *token) {
    std::lock_guard<std::mutex> lock(login_records_mtx);
    *token = false;
    auto it = login_records.find(address);
    if (it != login_records.end() && it->second.locked_until_ms > now_ms) {
        it->second.last_seen_ms = now_ms;
        return std::max<int64_t>(1, (it->second.locked_until_ms - now_ms + kMsPerSecond - 1) / kMsPerSecond);
    }
    refill(now_ms);
    if (board_tokens > 0) {
        --board_tokens;
        *token = true;
        return 0;
    }
    if (is_trusted(address)) return 0;
    return std::max<int64_t>(1, (kMsPerToken - (now_ms - board_tokens_at_ms) + kMsPerSecond - 1) / kMsPerSecond);
}

void login_failed(const std::string &address, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(login_records_mtx);
    if (login_records.find(address) == login_records.end() && login_records.size() >= kLoginTableSize)
        forget_one(now_ms);
    login_record_t &r = login_records[address];
    r.last_seen_ms = now_ms;
    if (++r.failures < kFreeLoginFailures) return;
    int steps = std::min(r.failures - kFreeLoginFailures, 20);
    int64_t seconds = std::min(kFirstLockoutSeconds << steps, kMaxLockoutSeconds);
    r.locked_until_ms = now_ms + seconds * kMsPerSecond;
    LOG("check_digest", "login locked out for %llds: %s, %d failures\n", static_cast<long long>(seconds),
        log_escape(address).c_str(), r.failures);
}

void login_token_back(bool token, int64_t now_ms) {
    if (!token) return;
    std::lock_guard<std::mutex> lock(login_records_mtx);
    refill(now_ms);
    if (board_tokens < kBoardFailureBurst) ++board_tokens;
}

void login_succeeded(const std::string &address, bool token, int64_t now_ms) {
    login_token_back(token, now_ms);
    std::lock_guard<std::mutex> lock(login_records_mtx);
    login_records.erase(address);
    trusted.remove(address);
    trusted.push_front(address);
    if (trusted.size() > kTrustedAddresses) trusted.pop_back();
}
