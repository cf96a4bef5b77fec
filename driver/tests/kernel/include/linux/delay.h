// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_DELAY_H
#define STANDIN_LINUX_DELAY_H

#include <standin/base.h>

STANDIN_BEGIN_DECLS
/* Recorded, not slept: tests never wait for real time. */
void usleep_range(unsigned long min, unsigned long max);
STANDIN_END_DECLS

#endif
