// SPDX-License-Identifier: MIT
#include "program_failure.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"
#include "result_document.h"

namespace {
// Formats one failure text, cut at 511 characters plus the terminator, and hands that same text to
// the log and to the result document.
constexpr size_t kMessageMax = 512;
}  // namespace

void log_program_failure(const char *word, int line, const char *fmt, ...) {
    char message[kMessageMax];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    if (n < 0) message[0] = '\0';
    log_line(word, line, "%s", message);
    result_document_set_error(message);
}
