// SPDX-License-Identifier: MIT
#include "nonce_table.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace {

struct nonce_entry_t {
    int64_t first_seen = 0;
    uint32_t highest = 0;  // the highest count accepted
    uint64_t below = 0;    // bit k: count highest-1-k accepted
    bool any = false;
};

// Guards nonce_order and nonce_entries; taken briefly, never with another lock.
std::mutex nonce_table_mtx;
std::list<std::string> nonce_order;  // oldest first
std::unordered_map<std::string, std::pair<nonce_entry_t, std::list<std::string>::iterator>> nonce_entries;

// True when nc may still be taken in this entry.
bool count_unused(const nonce_entry_t &e, uint32_t nc) {
    if (!e.any || nc > e.highest) return true;
    if (nc == e.highest) return false;
    uint32_t back = e.highest - nc - 1;
    if (back >= kNonceCountWindow) return false;
    return (e.below & (uint64_t{1} << back)) == 0;
}

void mark_used(nonce_entry_t *e, uint32_t nc) {
    if (!e->any) {
        e->any = true;
        e->highest = nc;
        return;
    }
    if (nc > e->highest) {
        // The old highest becomes bit shift-1 and the older counts move down
        // with it; what moves past the window's end is forgotten.
        uint32_t shift = nc - e->highest;
        if (shift > kNonceCountWindow) e->below = 0;
        else if (shift == kNonceCountWindow) e->below = uint64_t{1} << (shift - 1);
        else e->below = (e->below << shift) | (uint64_t{1} << (shift - 1));
        e->highest = nc;
        return;
    }
    e->below |= uint64_t{1} << (e->highest - nc - 1);
}

}  // namespace

nonce_verdict nonce_check(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s) {
    std::lock_guard<std::mutex> lock(nonce_table_mtx);
    auto it = nonce_entries.find(nonce);
    if (it == nonce_entries.end()) return nonce_verdict::fresh;
    const nonce_entry_t &e = it->second.first;
    if (now - e.first_seen > max_age_s) return nonce_verdict::stale;
    return count_unused(e, nc) ? nonce_verdict::fresh : nonce_verdict::replayed;
}

bool nonce_record(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s) {
    std::lock_guard<std::mutex> lock(nonce_table_mtx);
    auto it = nonce_entries.find(nonce);
    if (it == nonce_entries.end()) {
        if (nonce_entries.size() >= kNonceTableSize) {
            nonce_entries.erase(nonce_order.front());
            nonce_order.pop_front();
        }
        nonce_order.push_back(nonce);
        it = nonce_entries.emplace(nonce, std::make_pair(nonce_entry_t(), std::prev(nonce_order.end()))).first;
        it->second.first.first_seen = now;
    }
    nonce_entry_t &e = it->second.first;
    if (now - e.first_seen > max_age_s || !count_unused(e, nc)) return false;
    mark_used(&e, nc);
    return true;
}
