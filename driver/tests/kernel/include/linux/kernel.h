// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_KERNEL_H
#define STANDIN_LINUX_KERNEL_H

#include_next <linux/kernel.h>
#include <standin/base.h>
#include <linux/types.h>
#include <linux/err.h>
#include <linux/errno.h>

#endif
