// SPDX-License-Identifier: MIT
/* Basic scalar types shared by the board's media interfaces. */
#ifndef RK_TYPES_H
#define RK_TYPES_H

#include <stdint.h>

typedef uint8_t RK_U8;
typedef uint16_t RK_U16;
typedef uint32_t RK_U32;
typedef uint64_t RK_U64;
typedef int8_t RK_S8;
typedef int16_t RK_S16;
typedef int32_t RK_S32;
typedef int64_t RK_S64;
typedef int RK_BOOL;
typedef float RK_FLOAT;
typedef void RK_VOID;

#define RK_TRUE 1
#define RK_FALSE 0
#define RK_SUCCESS 0

#endif
