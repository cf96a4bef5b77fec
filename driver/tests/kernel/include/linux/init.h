// SPDX-License-Identifier: MIT
/* Section markers of init and exit code: nothing in user space. Only C
 * sees them, since glibc's headers use the same names for fields. */
#ifndef STANDIN_LINUX_INIT_H
#define STANDIN_LINUX_INIT_H

#ifndef __cplusplus
#define __init
#define __exit
#endif

#endif
