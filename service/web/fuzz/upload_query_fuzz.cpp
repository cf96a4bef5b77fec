// SPDX-License-Identifier: MIT
// The upload query (name and offset) from any bytes: no crash, and what is
// accepted keeps the rules: an allowed name, an offset of plain digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // CivetWeb hands the query over as a C string.
    std::string query(reinterpret_cast<const char *>(data), size);
    query = query.c_str();
    upload_query_t q;
    bool name_found = false;
    if (parse_upload_query(query.c_str(), query.size(), &q, &name_found)) {
        if (!name_found || !upload_name_allowed(q.name.data(), q.name.size())) std::abort();
        if (q.name.find('/') != std::string::npos || q.name.find("..") != std::string::npos) std::abort();
        if (q.offset < 0 || q.offset > INT32_MAX) std::abort();
    }
    // The offset text alone: accepted only as digits, with their value.
    long offset = -1;
    if (parse_upload_offset(reinterpret_cast<const char *>(data), size, &offset)) {
        std::string digits(reinterpret_cast<const char *>(data), size);
        if (digits.find_first_not_of("0123456789") != std::string::npos) std::abort();
        if (std::strtoll(digits.c_str(), nullptr, 10) != offset) std::abort();
    }
    return 0;
}
