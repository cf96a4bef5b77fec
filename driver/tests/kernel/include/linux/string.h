// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_STRING_H
#define STANDIN_LINUX_STRING_H

#include <standin/base.h>
#include <string.h>

STANDIN_BEGIN_DECLS
/* Copies at most count - 1 bytes and always terminates; -E2BIG if cut. */
ssize_t strscpy(char *dest, const char *src, size_t count);
STANDIN_END_DECLS

#endif
