// SPDX-License-Identifier: MIT
#include "sim_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace sim {
namespace {

std::mutex g_mutex;
std::deque<std::string> g_lines;
FILE *g_file = nullptr;
bool g_opened = false;
// The in-memory copy keeps the newest lines only: a test reads what a few
// calls wrote, while visiond on the simulated board traces every frame
// (hundreds of lines a second) and never reads them.
constexpr size_t kMaxLines = 4096;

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
    if (g_lines.size() >= kMaxLines) g_lines.pop_front();
    g_lines.emplace_back(buf);
}

std::vector<std::string> trace_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<std::string>(g_lines.begin(), g_lines.end());
}

void trace_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

}  // namespace sim
