// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_ERR_H
#define STANDIN_LINUX_ERR_H

#include <standin/base.h>
#include <linux/errno.h>
#include <stdbool.h>

// Carries error numbers inside pointers: the top 4095 addresses mean -4095 to -1, so ERR_PTR(-2)
// tests as an error, while NULL does not and PTR_ERR_OR_ZERO gives 0 for it.
#define MAX_ERRNO	4095
#define IS_ERR_VALUE(x) ((uintptr_t)(void *)(x) >= (uintptr_t)-MAX_ERRNO)

static inline void *ERR_PTR(long error)
{
	return (void *)(intptr_t)error;
}

static inline long PTR_ERR(const void *ptr)
{
	return (long)(intptr_t)ptr;
}

static inline bool IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE(ptr);
}

static inline int PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0;
}

#endif
