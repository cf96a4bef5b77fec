// SPDX-License-Identifier: MIT
// The canonical-path check from any bytes: no crash, and a path it takes
// reads the same to every decoder and normaliser: once decoded it holds no
// NUL, no "\", no more segments than as sent, and no empty (but the last),
// ".", ".." or dot-ended segment, so no route can be reached by another
// spelling of its path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "request_target.h"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string> segments(const std::string &path) {
    std::vector<std::string> out;
    size_t start = 1;
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path(reinterpret_cast<const char *>(data), size);
    if (!request_target_canonical(path.data(), path.size())) return 0;
    if (path.empty() || path[0] != '/') std::abort();
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0) std::abort();
        decoded += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        i += 2;
    }
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) std::abort();
    const std::vector<std::string> raw = segments(path), plain = segments(decoded);
    if (raw.size() != plain.size()) std::abort();  // an encoded "/" made a segment
    for (size_t i = 0; i < plain.size(); ++i) {
        const std::string &s = plain[i];
        if (s.empty() && i + 1 != plain.size()) std::abort();
        if (!s.empty() && s.back() == '.') std::abort();
    }
    return 0;
}
