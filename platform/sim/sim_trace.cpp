// SPDX-License-Identifier: MIT
#include "sim_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
FILE *g_file = nullptr;
bool g_opened = false;
constexpr size_t kMaxLines = 100000;  // bound the in-memory copy

}  // namespace

void trace(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_opened) {
        const char *path = std::getenv("VISIOND_SIM_TRACE");
        if (path && *path) g_file = std::fopen(path, "a");
        g_opened = true;
    }
    if (g_file) {
        std::fprintf(g_file, "%s\n", buf);
        std::fflush(g_file);
    }
    if (g_lines.size() >= kMaxLines) g_lines.erase(g_lines.begin(), g_lines.begin() + kMaxLines / 2);
    g_lines.emplace_back(buf);
}

std::vector<std::string> trace_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void trace_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

}  // namespace sim
