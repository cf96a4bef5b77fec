// SPDX-License-Identifier: MIT
/* The ABI error numbers plus the kernel-internal ones. */
#ifndef STANDIN_LINUX_ERRNO_H
#define STANDIN_LINUX_ERRNO_H

#include_next <linux/errno.h>

#define ERESTARTSYS	512
#define ENOIOCTLCMD	515
#define EPROBE_DEFER	517

#endif
