// SPDX-License-Identifier: MIT
#include "media_trace.h"

#include <algorithm>
#include <sstream>

namespace testing_support {

// Picks call names and whole lines out of a platform call trace so tests can compare order and
// arguments. The overloads taking one string cut it with split_lines and pass the result to those
// taking lines. A name ends at the first space, and a line without a space is taken whole.
std::vector<std::string> trace_calls(const std::vector<std::string> &lines) {
    std::vector<std::string> calls;
    for (const auto &line : lines) {
        if (line.empty()) continue;
        calls.push_back(line.substr(0, line.find(' ')));
    }
    return calls;
}

namespace {
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
}  // namespace

std::vector<std::string> trace_calls(const std::string &trace) { return trace_calls(split_lines(trace)); }

// The order and repeats come from calls; the order of the names in `of` has no effect.
std::vector<std::string> only(const std::vector<std::string> &calls, const std::vector<std::string> &of) {
    std::vector<std::string> kept;
    for (const auto &c : calls)
        if (std::find(of.begin(), of.end(), c) != of.end()) kept.push_back(c);
    return kept;
}

std::vector<std::string> trace_lines_of(const std::string &trace, const std::string &call) {
    return trace_lines_of(split_lines(trace), call);
}

// The added space demands the full name, so "rknn_init" does not pick up a line starting
// "rknn_init2 ".
std::vector<std::string> trace_lines_of(const std::vector<std::string> &lines, const std::string &call) {
    std::vector<std::string> found;
    for (const auto &line : lines)
        if (line.compare(0, call.size() + 1, call + " ") == 0) found.push_back(line);
    return found;
}

}  // namespace testing_support
