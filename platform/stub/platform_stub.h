// SPDX-License-Identifier: MIT
/* Stand-in platform libraries for link checks of the board build: each
 * function of platform/include is defined, and ends the process with its
 * name if it is ever called. Never shipped on a board. */
#ifndef PLATFORM_STUB_H
#define PLATFORM_STUB_H

__attribute__((visibility("hidden"))) _Noreturn void platform_stub_called(const char *name);

#endif
