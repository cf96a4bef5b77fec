// SPDX-License-Identifier: MIT
/* Common definitions of the kernel stand-in: compiler attributes, helpers
 * and the kernel configuration the driver is tested with. */
#ifndef STANDIN_BASE_H
#define STANDIN_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
#define STANDIN_BEGIN_DECLS extern "C" {
#define STANDIN_END_DECLS }
#else
#define STANDIN_BEGIN_DECLS
#define STANDIN_END_DECLS
#endif

/* The board kernel's configuration, as far as the driver looks at it. */
#define CONFIG_MEDIA_CONTROLLER 1
#define CONFIG_VIDEO_V4L2_SUBDEV_API 1
#define CONFIG_PM 1
#define CONFIG_OF 1

#define __ARG_PLACEHOLDER_1 0,
#define __take_second_arg(__ignored, val, ...) val
#define __is_defined(x) ___is_defined(x)
#define ___is_defined(val) ____is_defined(__ARG_PLACEHOLDER_##val)
#define ____is_defined(arg1_or_junk) __take_second_arg(arg1_or_junk 1, 0)
#define IS_ENABLED(option) \
	(__is_defined(option) || __is_defined(option##_MODULE))

#define __packed __attribute__((packed))
#define __maybe_unused __attribute__((unused))
#define __printf(a, b) __attribute__((format(printf, a, b)))

#define BIT(nr) (1UL << (nr))
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#define BUILD_BUG_ON(cond) ((void)sizeof(char[1 - 2 * !!(cond)]))
#define container_of(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))

STANDIN_BEGIN_DECLS
/* Records a kernel warning (WARN_ON) and gives the condition back. */
int standin_warn_on(int cond, const char *file, int line);
STANDIN_END_DECLS

#define WARN_ON(cond) standin_warn_on(!!(cond), __FILE__, __LINE__)

#endif
