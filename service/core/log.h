// SPDX-License-Identifier: MIT
// The service log: one line per event on standard error,
// "[sec.usec][BrenvoliCam][word][line]:" followed by the message.
#pragma once

#include <cstddef>
#include <string>

void log_line(const char *word, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// LOG("rk_init", "rk mpi sys init fail!%x\n", ret): the function word is
// given explicitly; the line is the logging statement's own.
#define LOG(word, ...) log_line((word), __LINE__, __VA_ARGS__)

// A value from a request or a setting made safe for a log or diagnostic
// line: control bytes (below 0x20, and 0x7f), the C1 controls in UTF-8
// (U+0080-U+009F, "\xc2\xNN") and the backslash become "\xNN", so a value
// can never start a line of its own, drive a terminal or pass for an escape.
std::string log_escape(const char *text, size_t length);
inline std::string log_escape(const std::string &text) { return log_escape(text.data(), text.size()); }
