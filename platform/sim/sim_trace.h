// SPDX-License-Identifier: MIT
// Call trace of the simulated board: every platform call appends one line
// "NAME args -> result". Tests in the same process read trace_lines() (the
// newest 4096 lines); a test driving the visiond binary sets
// VISIOND_SIM_TRACE to a file path and reads that file (one line per call,
// flushed at once).
#pragma once

#include <string>
#include <vector>

namespace sim {

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> trace_lines();
void trace_clear();

}  // namespace sim
