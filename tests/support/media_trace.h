// SPDX-License-Identifier: MIT
// Reading the simulated platform's call trace: one line per call, the
// call's name first, then its arguments, then " -> " and the result.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The names of the calls in the trace, in call order.
std::vector<std::string> trace_calls(const std::string &trace);
// The same, for in-process traces (sim::trace_lines()).
std::vector<std::string> trace_calls(const std::vector<std::string> &lines);

// The calls of `calls` that are named in `of`, in order.
std::vector<std::string> only(const std::vector<std::string> &calls, const std::vector<std::string> &of);

// The trace lines of one call, in order.
std::vector<std::string> trace_lines_of(const std::string &trace, const std::string &call);
std::vector<std::string> trace_lines_of(const std::vector<std::string> &lines, const std::string &call);

}  // namespace testing_support
