// SPDX-License-Identifier: MIT
// Checking the service log: each line is "[sec.usec][BrenvoliCam][word][line]:"
// and a message, where line is the source line of the logging statement.
#pragma once

#include <string>

namespace testing_support {

// The 1-based line of the first line of <source dir>/rel_file that contains
// `text`, or 0. Lets a test expect the exact line number of a log statement.
int source_line(const std::string &rel_file, const std::string &text);

// True when `log` holds a whole line with this function word, line number
// and message (the message as printed, its line end included).
bool has_log_line(const std::string &log, const std::string &word, int line, const std::string &message);

// Like has_log_line for the statement in rel_file whose source contains
// `statement_text` (e.g. "\"isp init failed:"), so the line number is exact.
bool has_logged(const std::string &log, const std::string &word, const std::string &rel_file,
                const std::string &statement_text, const std::string &message);

}  // namespace testing_support
