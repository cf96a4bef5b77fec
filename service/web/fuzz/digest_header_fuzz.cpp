// SPDX-License-Identifier: MIT
// The Digest Authorization header from any bytes: no crash, bounded fields,
// and an accepted header has a nonce, a uri and a count.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "request_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string header(reinterpret_cast<const char *>(data), size);
    digest_fields_t f;
    if (parse_digest_fields(header.c_str(), &f)) {
        if (f.nonce.empty() || f.uri.empty() || !f.has_nc) std::abort();
        for (const std::string *s : {&f.username, &f.realm, &f.nonce, &f.uri, &f.cnonce, &f.qop, &f.response})
            if (s->size() > kDigestFieldBytes) std::abort();
    }
    return 0;
}
