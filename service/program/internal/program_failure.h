// SPDX-License-Identifier: MIT
// The log line of a failed program start or frame, whose message also
// becomes the result document's error, so the admin page can show the
// reason that the log carries.
#pragma once

void log_program_failure(const char *word, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// LOG_FAILURE("program_thread_func", "rknn_init fail! ret=%d\n", ret): the
// same line LOG would print, and the message recorded.
#define LOG_FAILURE(word, ...) log_program_failure((word), __LINE__, __VA_ARGS__)
