// SPDX-License-Identifier: MIT
#include "nonce_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "civetweb.h"

namespace {

constexpr size_t kIssueDigits = 10;   // uint32 seconds
constexpr size_t kSerialDigits = 20;  // uint64
constexpr size_t kMacDigits = 20;     // uint64
constexpr size_t kNonceDigits = kIssueDigits + kSerialDigits + kMacDigits;
constexpr size_t kKeyBytes = 16;

struct nonce_entry_t {
    int64_t issued = 0;
    uint32_t highest = 0;  // the highest count accepted
    uint64_t below = 0;    // bit k: count highest-1-k accepted
    bool any = false;
};

struct parsed_nonce_t {
    int64_t issued = 0;
    uint64_t serial = 0;
};

// Guards every variable below; taken briefly, never with another lock.
std::mutex nonce_table_mtx;
std::map<uint64_t, nonce_entry_t> nonce_entries;  // by serial: the first issued first
uint64_t nonce_next_serial = 1;
uint64_t nonce_forgotten_through = 0;  // serials up to this one may have been forgotten
std::string nonce_key;                 // hexadecimal; made at the first issue or check

void make_key_locked() {
    if (!nonce_key.empty()) return;
    unsigned char raw[kKeyBytes] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < sizeof raw) {
        ssize_t n = read(fd, raw + got, sizeof raw - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    // Without the random source the key still differs per start and board.
    uint64_t fallback = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&got);
    char hex[2 * kKeyBytes + 1];
    for (size_t i = 0; i < kKeyBytes; ++i) {
        unsigned char b = got == sizeof raw ? raw[i] : static_cast<unsigned char>(fallback >> (8 * (i % 8)));
        std::snprintf(hex + 2 * i, 3, "%02x", b);
    }
    nonce_key.assign(hex, 2 * kKeyBytes);
    std::memset(raw, 0, sizeof raw);
}

// The MAC of issue time and serial: MD5 of key, data and key again (the key
// at both ends, so no length extension), its first 64 bits.
uint64_t mac_of(int64_t issued, uint64_t serial) {
    char data[64];
    std::snprintf(data, sizeof data, "%" PRId64 ":%" PRIu64, issued, serial);
    char hex[33];
    mg_md5(hex, nonce_key.c_str(), ":", data, ":", nonce_key.c_str(), nullptr);
    uint64_t mac = 0;
    for (int i = 0; i < 16; ++i) {
        char c = hex[i];
        mac = (mac << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return mac;
}

bool digits_value(const std::string &text, size_t at, size_t n, uint64_t *out) {
    uint64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// A nonce of ours with a right MAC. The MAC is compared without an early
// exit, so its timing tells nothing about how much of a forged one is right.
bool parse_ours(const std::string &nonce, parsed_nonce_t *out) {
    if (nonce.size() != kNonceDigits) return false;
    uint64_t issued = 0, serial = 0, mac = 0;
    if (!digits_value(nonce, 0, kIssueDigits, &issued) || issued > UINT32_MAX ||
        !digits_value(nonce, kIssueDigits, kSerialDigits, &serial) ||
        !digits_value(nonce, kIssueDigits + kSerialDigits, kMacDigits, &mac))
        return false;
    uint64_t diff = mac ^ mac_of(static_cast<int64_t>(issued), serial);
    if (diff != 0) return false;
    out->issued = static_cast<int64_t>(issued);
    out->serial = serial;
    return true;
}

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

nonce_verdict check_locked(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s,
                           parsed_nonce_t *p) {
    make_key_locked();
    if (!parse_ours(nonce, p)) return nonce_verdict::stale;
    if (p->issued > now || now - p->issued > max_age_s) return nonce_verdict::stale;
    auto it = nonce_entries.find(p->serial);
    if (it == nonce_entries.end())
        return p->serial <= nonce_forgotten_through ? nonce_verdict::stale : nonce_verdict::fresh;
    return count_unused(it->second, nc) ? nonce_verdict::fresh : nonce_verdict::replayed;
}

}  // namespace

std::string nonce_issue(int64_t now) {
    std::lock_guard<std::mutex> lock(nonce_table_mtx);
    make_key_locked();
    const uint64_t serial = nonce_next_serial++;
    const int64_t issued = now < 0 ? 0 : now;
    char text[kNonceDigits + 1];
    std::snprintf(text, sizeof text, "%010" PRIu32 "%020" PRIu64 "%020" PRIu64, static_cast<uint32_t>(issued), serial,
                  mac_of(issued, serial));
    return std::string(text, kNonceDigits);
}

nonce_verdict nonce_check(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s) {
    std::lock_guard<std::mutex> lock(nonce_table_mtx);
    parsed_nonce_t p;
    return check_locked(nonce, nc, now, max_age_s, &p);
}

nonce_verdict nonce_record(const std::string &nonce, uint32_t nc, int64_t now, int64_t max_age_s) {
    std::lock_guard<std::mutex> lock(nonce_table_mtx);
    parsed_nonce_t p;
    nonce_verdict v = check_locked(nonce, nc, now, max_age_s, &p);
    if (v != nonce_verdict::fresh) return v;
    auto it = nonce_entries.find(p.serial);
    if (it == nonce_entries.end()) {
        // Nonces past their lifetime need no entry: their age refuses them.
        while (!nonce_entries.empty() && now - nonce_entries.begin()->second.issued > max_age_s)
            nonce_entries.erase(nonce_entries.begin());
        // The one issued first is forgotten: when that is this one, it is not kept.
        if (nonce_entries.size() >= kNonceTableSize && p.serial < nonce_entries.begin()->first) {
            if (p.serial > nonce_forgotten_through) nonce_forgotten_through = p.serial;
            return nonce_verdict::stale;
        }
        while (nonce_entries.size() >= kNonceTableSize) {
            if (nonce_entries.begin()->first > nonce_forgotten_through)
                nonce_forgotten_through = nonce_entries.begin()->first;
            nonce_entries.erase(nonce_entries.begin());
        }
        if (p.serial <= nonce_forgotten_through) return nonce_verdict::stale;
        it = nonce_entries.emplace(p.serial, nonce_entry_t()).first;
        it->second.issued = p.issued;
    }
    mark_used(&it->second, nc);
    return nonce_verdict::fresh;
}
