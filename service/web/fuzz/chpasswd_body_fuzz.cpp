// SPDX-License-Identifier: MIT
// The chpasswd body from any bytes: no crash, and an accepted password has
// 1 to 19 bytes, none of them NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "request_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char password[kPasswordBytes];
    std::memset(password, 'x', sizeof password);
    if (parse_password_body(reinterpret_cast<const char *>(data), size, password)) {
        size_t n = strnlen(password, sizeof password);
        if (n == 0 || n >= sizeof password) std::abort();
    }
    return 0;
}
