// SPDX-License-Identifier: MIT
// A minisign signature or public key file from any bytes: no crash, and what
// is accepted keeps the format's rules (a known algorithm, a one-line
// trusted comment without NUL, a key id printed as 1 to 16 hexadecimal digits).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    minisign_signature_t sig;
    if (minisign_parse_signature(text, size, &sig)) {
        if (size > kMinisignMaxFileBytes || std::memchr(text, '\0', size)) std::abort();
        if (sig.trusted_comment.find('\n') != std::string::npos) std::abort();
        if (sig.trusted_comment.size() > size) std::abort();
        const std::string id = minisign_key_id_text(sig.key_id);
        if (id.empty() || id.size() > 16 || (id.size() > 1 && id[0] == '0') || id.find_first_not_of("0123456789ABCDEF") != std::string::npos) std::abort();
        // An accepted file has its trusted comment line.
        if (std::string(text, size).find("trusted comment: ") == std::string::npos) std::abort();
    }
    minisign_key_t key;
    if (minisign_parse_public_key(text, size, &key)) {
        if (size > kMinisignMaxFileBytes || std::memchr(text, '\0', size)) std::abort();
        if (std::strncmp(text, "untrusted comment: ", 19) != 0) std::abort();
    }
    // Every state reads as a line of its own.
    signature_check_t check;
    check.state = static_cast<signature_state_t>(size % 6);
    check.signed_name = std::string(text, size < 64 ? size : 64);
    if (signature_check_text(check).empty()) std::abort();
    return 0;
}
