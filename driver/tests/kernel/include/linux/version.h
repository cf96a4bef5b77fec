// SPDX-License-Identifier: MIT
/* The board's kernel: the driver is tested with its 5.10 interfaces. */
#ifndef STANDIN_LINUX_VERSION_H
#define STANDIN_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE KERNEL_VERSION(5, 10, 160)

#endif
