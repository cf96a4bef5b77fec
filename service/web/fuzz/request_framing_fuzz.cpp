// SPDX-License-Identifier: MIT
// Request framing from any header list: no crash, and what is accepted
// frames the body one way only (one Content-Length of digits and trailing
// blanks, or one Transfer-Encoding, never both).
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "request_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Lines of "name:value", as CivetWeb splits a request's headers (a NUL
    // ends each string, as in CivetWeb's buffer).
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> names, values;
    size_t at = 0;
    while (at < text.size() && names.size() < static_cast<size_t>(kMaxFramingHeaders)) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t colon = line.find(':');
        names.push_back(std::string(line.substr(0, colon).c_str()));
        values.push_back(colon == std::string::npos ? "" : std::string(line.substr(colon + 1).c_str()));
        at = end + 1;
    }
    std::vector<const char *> n, v;
    for (size_t i = 0; i < names.size(); ++i) {
        n.push_back(names[i].c_str());
        v.push_back(values[i].c_str());
    }
    if (!request_framing_ok(n.data(), v.data(), static_cast<int>(n.size()))) return 0;
    int lengths = 0, encodings = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (strcasecmp(n[i], "Content-Length") == 0) {
            ++lengths;
            const std::string &value = values[i];
            size_t digits = value.find_first_not_of("0123456789");
            if (digits == 0) std::abort();
            if (digits != std::string::npos && value.find_first_not_of(" \t", digits) != std::string::npos)
                std::abort();
        } else if (strcasecmp(n[i], "Transfer-Encoding") == 0) {
            ++encodings;
        }
    }
    if (lengths > 1 || encodings > 1 || (lengths && encodings)) std::abort();
    return 0;
}
