// SPDX-License-Identifier: MIT
#include "sim_faults.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace sim {
namespace {

// Decides from a text list whether a named call should fail, and with which code. load_locked
// splits the list and parse_entry appends a Rule under the call's name; fault then counts the
// call, from 1, and returns the code of the first rule that matches. With "X=0#1,X=7" the first
// call gets 0 and later ones 7. g_mutex guards the shared tables, and load_locked expects it to be
// held.
struct Rule {
    int32_t code;
    enum { kAlways, kFromNth, kOnlyNth } when;
    uint64_t n;
};

std::mutex g_mutex;
bool g_loaded = false;
std::map<std::string, std::vector<Rule>> g_rules;
std::map<std::string, uint64_t> g_counts;

int32_t parse_code(const std::string &text) {
    // Base 0 accepts the 0x prefix, and parsing in 64 bits before narrowing lets 0xFFFFFFFF become
    // -1.
    return static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 0));
}

void parse_entry(const std::string &entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string call = entry.substr(0, eq);
    std::string rest = entry.substr(eq + 1);
    Rule rule{0, Rule::kAlways, 0};
    size_t mark = rest.find_first_of("@#");
    // For "-5@3" the mark is at index 2, giving n = 3 and leaving "-5" as the code.
    if (mark != std::string::npos) {
        rule.when = rest[mark] == '@' ? Rule::kFromNth : Rule::kOnlyNth;
        rule.n = std::strtoull(rest.c_str() + mark + 1, nullptr, 10);
        rest = rest.substr(0, mark);
    }
    rule.code = parse_code(rest);
    g_rules[call].push_back(rule);
}

void load_locked(const std::string &list) {
    g_rules.clear();
    g_counts.clear();
    size_t start = 0;
    // With "A=1,B=2" start goes 0, 4, 8 and stops past the size of 7.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(start, comma - start);
        while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        if (!entry.empty()) parse_entry(entry);
        start = comma + 1;
    }
    // Set by faults_set too, so a list given before the first fault() keeps the environment from
    // being read.
    g_loaded = true;
}

}  // namespace

int32_t fault(const char *call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        const char *env = std::getenv("VISIOND_SIM_FAULTS");
        load_locked(env ? env : "");
    }
    uint64_t n = ++g_counts[call];
    auto it = g_rules.find(call);
    if (it == g_rules.end()) return 0;
    for (const Rule &r : it->second) {
        if (r.when == Rule::kAlways) return r.code;
        if (r.when == Rule::kFromNth && n >= r.n) return r.code;
        if (r.when == Rule::kOnlyNth && n == r.n) return r.code;
    }
    return 0;
}

void faults_set(const std::string &list) {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_locked(list);
}

}  // namespace sim
