// SPDX-License-Identifier: MIT
#include "media_log_match.h"

#include <fstream>
#include <regex>

namespace testing_support {

// Checks log output against the statement that printed it. has_logged gets the statement's current
// line number from source_line and has_log_line searches the log for it, so tests keep working
// when edits move the statement.
int source_line(const std::string &rel_file, const std::string &text) {
    std::ifstream f(std::string(VISIOND_SOURCE_DIR) + "/" + rel_file);
    std::string line;
    for (int n = 1; std::getline(f, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return 0;
}

namespace {
// Puts a backslash before each special character, so "init[0]" becomes "init\[0\]" and is matched
// literally.
std::string regex_escape(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}
}  // namespace

// The pattern has no end anchor: a message given without its line end also matches longer messages
// that begin with it.
bool has_log_line(const std::string &log, const std::string &word, int line, const std::string &message) {
    // A line starts the log or follows a line end.
    std::regex re("(^|\n)\\[[0-9]+\\.[0-9]{1,6}\\]\\[BrenvoliCam\\]\\[" + regex_escape(word) + "\\]\\[" +
                  std::to_string(line) + "\\]:" + regex_escape(message));
    return std::regex_search(log, re);
}

bool has_logged(const std::string &log, const std::string &word, const std::string &rel_file,
                const std::string &statement_text, const std::string &message) {
    int line = source_line(rel_file, statement_text);
    return line > 0 && has_log_line(log, word, line, message);
}

}  // namespace testing_support
