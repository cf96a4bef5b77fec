// SPDX-License-Identifier: MIT
#include "log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

void log_line(const char *word, int line, const char *fmt, ...) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Build the whole line first so that lines from different threads never
    // interleave on standard error.
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, "[%d.%d][BrenvoliCam][%s][%d]:", static_cast<int>(tv.tv_sec),
                          static_cast<int>(tv.tv_usec), word, line);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        va_list ap;
        va_start(ap, fmt);
        int m = std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
        va_end(ap);
        if (m > 0) n += m;
    }
    if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
    std::fwrite(buf, 1, n, stderr);
    std::fflush(stderr);
}

std::string log_escape(const char *text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The C1 controls U+0080-U+009F (UTF-8 C2 80..C2 9F: CSI among them)
        // as their two bytes.
        if (c == 0xc2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            const unsigned char d = static_cast<unsigned char>(text[++i]);
            out += "\\xc2\\x";
            out += kHex[d >> 4];
            out += kHex[d & 0xf];
            continue;
        }
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
