// The service log: one line per event on standard error,
// "[sec.usec][BrenvoliCam][word][line]:" followed by the message.
#pragma once

void log_line(const char *word, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// LOG("rk_init", "rk mpi sys init fail!%x\n", ret): the function word is
// given explicitly; the line is the logging statement's own.
#define LOG(word, ...) log_line((word), __LINE__, __VA_ARGS__)
