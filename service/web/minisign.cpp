// SPDX-License-Identifier: MIT
// minisign keys and signatures, verified with libsodium.
#include "minisign.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

// The blank after the colon is part of each prefix and starts_with compares byte for byte, so a
// line such as "untrusted comment:x" is refused.
constexpr const char kUntrustedPrefix[] = "untrusted comment: ";
constexpr const char kTrustedPrefix[] = "trusted comment: ";
// Two algorithm letters, an eight-byte key id, then the key itself: 42 bytes, which is 56 base64
// characters. A signature has the same head before its 64 bytes: 74 bytes, 100 characters.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kHashBytes = 64;  // BLAKE2b-512
constexpr size_t kReadChunk = 64 * 1024;
// A legacy signature covers the whole file, which must then be mapped at
// once; no boot partition is larger than this.
constexpr off_t kMaxLegacyImageBytes = 64LL * 1024 * 1024;

// A view into the text being parsed, not a copy and not NUL-terminated: that text must outlive it.
struct line_t {
    const char *data = nullptr;
    size_t size = 0;
};

// Splits off the next line ("\n" or "\r\n" end, or the end of the text).
// False when no text is left.
bool next_line(const char *&p, const char *end, line_t *line) {
    if (p >= end) return false;
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *stop = nl ? nl : end;
    line->data = p;
    line->size = static_cast<size_t>(stop - p);
    // One "\r" before the line end is dropped; left in place, it would make decode_base64 refuse a
    // file with "\r\n" ends. An empty line still counts as a line, of size 0.
    if (line->size > 0 && line->data[line->size - 1] == '\r') --line->size;
    p = nl ? nl + 1 : end;
    return true;
}

bool starts_with(const line_t &line, const char *prefix) {
    size_t n = std::strlen(prefix);
    return line.size >= n && std::memcmp(line.data, prefix, n) == 0;
}

// Exactly `want` bytes from standard base64 (with padding) filling the whole line.
bool decode_base64(const line_t &line, uint8_t *out, size_t want) {
    // The longest encoding of `want` bytes, padding included: for want = 42, 4 * (44 / 3) = 56
    // characters. Anything longer is refused before decoding.
    if (line.size == 0 || line.size > 4 * ((want + 2) / 3)) return false;
    size_t got = 0;
    const char *b64_end = nullptr;
    if (sodium_base642bin(out, want, line.data, line.size, nullptr, &got, &b64_end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Given an end pointer, sodium_base642bin stops at the first character it can't use and still
    // reports success. Comparing that pointer with the line's end is what refuses trailing
    // characters.
    return got == want && b64_end == line.data + line.size;
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;  // thread-safe; later calls are no-ops
    return ready;
}

// The whole of a small file; false when it is missing, unreadable or larger than `limit`.
bool read_small_file(const std::string &path, size_t limit, std::string *out, bool *missing) {
    *missing = false;
    // O_CLOEXEC keeps the descriptor out of the shell commands that other threads may start
    // through system() meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        return false;
    }
    out->clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        // Checked before the append, so *out never grows past `limit`; a file of exactly `limit`
        // bytes is still accepted. After a failure *out may hold the first part of the file.
        if (out->size() + static_cast<size_t>(n) > limit) { ok = false; break; }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// The file's BLAKE2b-512, read in chunks.
bool hash_file(int fd, uint8_t hash[kHashBytes]) {
    crypto_generichash_state st;
    if (crypto_generichash_init(&st, nullptr, 0, kHashBytes) != 0) return false;
    // On the heap because 64 KiB would be a large share of such a stack.
    std::vector<uint8_t> chunk(kReadChunk);  // once an image: web threads have small stacks
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        crypto_generichash_update(&st, chunk.data(), static_cast<unsigned long long>(n));
    }
    return crypto_generichash_final(&st, hash, kHashBytes) == 0;
}

// The image's own signature: over its hash (prehashed) or over its bytes.
bool image_signature_holds(const std::string &path, const minisign_signature_t &sig, const minisign_key_t &key) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    if (sig.prehashed) {
        uint8_t hash[kHashBytes];
        ok = hash_file(fd, hash) && crypto_sign_verify_detached(sig.signature, hash, sizeof hash, key.public_key) == 0;
    } else {
        struct stat st;
        // The size is checked before the mapping is made, so a legacy signature can't make the
        // process map a file of any length. A prehashed image has no such limit, as hash_file
        // holds one chunk at a time.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxLegacyImageBytes) {
            const size_t size = static_cast<size_t>(st.st_size);
            // mmap refuses a length of 0, so an empty image is verified as an empty message
            // without a mapping.
            if (size == 0) {
                ok = crypto_sign_verify_detached(sig.signature, reinterpret_cast<const unsigned char *>(""), 0,
                                                 key.public_key) == 0;
            } else {
                void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (map != MAP_FAILED) {
                    ok = crypto_sign_verify_detached(sig.signature, static_cast<const unsigned char *>(map), size,
                                                     key.public_key) == 0;
                    munmap(map, size);
                }
            }
        }
    }
    close(fd);
    return ok;
}

// The trusted comment's own signature, over the image signature and the comment.
bool comment_signature_holds(const minisign_signature_t &sig, const minisign_key_t &key) {
    // The signed message is the 64 raw signature bytes followed directly by the comment text,
    // without its prefix or line end. Since the image signature is part of it, a comment taken
    // from another signature file fails here.
    std::string message(reinterpret_cast<const char *>(sig.signature), sizeof sig.signature);
    message += sig.trusted_comment;
    return crypto_sign_verify_detached(sig.global_signature, reinterpret_cast<const unsigned char *>(message.data()),
                                       message.size(), key.public_key) == 0;
}

// The "file:" field of a trusted comment (tab-separated fields, as minisign
// writes "timestamp:N\tfile:NAME\thashed"); false when there is none.
bool signed_file_name(const std::string &comment, std::string *name) {
    size_t start = 0;
    // "<=" lets the loop look at the empty field after a final tab; compare() accepts a position
    // equal to the size and throws only beyond it. With "timestamp:1\tfile:env.img\thashed" the
    // first field ends at 11, the second runs from 12 to 24, and its 12 - 5 = 7 characters give
    // "env.img". The first "file:" field wins.
    while (start <= comment.size()) {
        size_t tab = comment.find('\t', start);
        size_t stop = tab == std::string::npos ? comment.size() : tab;
        if (comment.compare(start, 5, "file:") == 0 && stop - start >= 5) {
            *name = comment.substr(start + 5, stop - start - 5);
            return true;
        }
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return false;
}

}  // namespace

bool minisign_parse_public_key(const char *text, size_t length, minisign_key_t *out) {
    // Key and signature files are text, so a NUL byte anywhere refuses the whole file.
    if (length > kMinisignMaxFileBytes || std::memchr(text, '\0', length)) return false;
    const char *p = text;
    const char *end = text + length;
    line_t comment, key;
    if (!next_line(p, end, &comment) || !starts_with(comment, kUntrustedPrefix)) return false;
    if (!next_line(p, end, &key)) return false;
    uint8_t raw[kKeyBytes];
    // *out is written only after this check, so a refused key file leaves it untouched. Lines
    // after the second are not looked at.
    if (!decode_base64(key, raw, sizeof raw) || raw[0] != 'E' || raw[1] != 'd') return false;
    std::memcpy(out->id, raw + 2, 8);
    std::memcpy(out->public_key, raw + 10, 32);
    return true;
}

// Reads four lines in fixed order: untrusted comment, image signature, trusted comment, and the
// signature over that comment. It checks the form only; minisign_check_image does the
// cryptographic checks. On false *out may be partly filled and must not be used.
bool minisign_parse_signature(const char *text, size_t length, minisign_signature_t *out) {
    if (length > kMinisignMaxFileBytes || std::memchr(text, '\0', length)) return false;
    const char *p = text;
    const char *end = text + length;
    line_t untrusted, signature, trusted, global;
    if (!next_line(p, end, &untrusted) || !starts_with(untrusted, kUntrustedPrefix)) return false;
    if (!next_line(p, end, &signature)) return false;
    if (!next_line(p, end, &trusted) || !starts_with(trusted, kTrustedPrefix)) return false;
    if (!next_line(p, end, &global)) return false;

    uint8_t raw[kSignatureBytes];
    if (!decode_base64(signature, raw, sizeof raw) || raw[0] != 'E') return false;
    // The second letter selects what image_signature_holds verifies: "D" the file's BLAKE2b-512
    // hash, "d" the file's bytes. Any other letter is refused.
    if (raw[1] == 'D') out->prehashed = true;
    else if (raw[1] == 'd') out->prehashed = false;
    else return false;
    std::memcpy(out->key_id, raw + 2, 8);
    std::memcpy(out->signature, raw + 10, 64);
    // sizeof counts the closing NUL, hence the - 1: 17 characters are skipped. The rest must be
    // kept byte for byte, because the global signature covers it.
    const size_t prefix = sizeof kTrustedPrefix - 1;
    out->trusted_comment.assign(trusted.data + prefix, trusted.size - prefix);
    return decode_base64(global, out->global_signature, sizeof out->global_signature);
}

std::string minisign_key_id_text(const uint8_t id[8]) {
    uint64_t number = 0;
    // The id is stored lowest byte first, so the loop starts at the last byte. Bytes 01 02 00 00
    // 00 00 00 00 give 0x201 and the text "201": leading zeros are not printed. The longest text
    // is 16 digits, plus the NUL.
    for (int i = 7; i >= 0; --i) number = number << 8 | id[i];
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(number));
    return text;
}

minisign_keyring_t minisign_load_keys(const std::string &dir) {
    minisign_keyring_t ring;
    std::vector<std::string> names;
    // A folder that can't be opened gives a ring with no keys and no unreadable names, the same as
    // a folder without ".pub" files.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0) names.push_back(name);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting keeps the reported lists, and the choice between keys
    // of the same id, the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string text;
        bool missing = false;
        minisign_key_t key;
        if (read_small_file(dir + "/" + name, kMinisignMaxFileBytes, &text, &missing) &&
            minisign_parse_public_key(text.data(), text.size(), &key))
            ring.keys.push_back(key);
        else
            ring.unreadable.push_back(name);
    }
    return ring;
}

// The checks run from cheap to costly and the first failure sets the state: signature file, its
// form, a known key, the two signatures, then the signed name. The image is opened by path here
// and again by the later write, so rk_upgrade_start holds firmware_images_mtx across both.
signature_check_t minisign_check_image(const std::string &image_path, const std::string &name,
                                       const minisign_keyring_t &keyring) {
    signature_check_t check;
    std::string text;
    bool missing = false;
    if (!read_small_file(image_path + ".minisig", kMinisignMaxFileBytes, &text, &missing)) {
        // Only a file that isn't there counts as missing; one that can't be read or is too large
        // is reported as malformed.
        check.state = missing ? signature_state_t::missing : signature_state_t::malformed;
        return check;
    }
    minisign_signature_t sig;
    if (!minisign_parse_signature(text.data(), text.size(), &sig)) {
        check.state = signature_state_t::malformed;
        return check;
    }
    // Set before anything is verified, so for unknown_key and mismatch it is only what the
    // signature file claims. rk_upgrade_start uses it only when the state is good.
    check.key_id = minisign_key_id_text(sig.key_id);
    const minisign_key_t *key = nullptr;
    for (const minisign_key_t &k : keyring.keys)
        if (std::memcmp(k.id, sig.key_id, sizeof k.id) == 0) key = &k;
    if (!key) {
        check.state = signature_state_t::unknown_key;
        return check;
    }
    // sodium_ready must come first, as libsodium has to be initialised before use. The comment is
    // verified before the image, so a bad comment signature saves reading the whole image.
    if (!sodium_ready() || !comment_signature_holds(sig, *key) || !image_signature_holds(image_path, sig, *key)) {
        check.state = signature_state_t::mismatch;
        return check;
    }
    // The comment is the signer's own now: it must name this image.
    std::string signed_name;
    // A good signature alone does not say which partition an image is for. A signed recovery.img
    // stored as env.img passes both signature checks and is stopped here, since "recovery.img" is
    // not "env.img".
    if (!signed_file_name(sig.trusted_comment, &signed_name) || signed_name != name) {
        check.state = signature_state_t::other_image;
        // Escaped because signature_check_text puts this name into a log line. It stays empty when
        // the comment has no "file:" field.
        check.signed_name = log_escape(signed_name);
        return check;
    }
    check.state = signature_state_t::good;
    return check;
}

std::string signature_check_text(const signature_check_t &check) {
    switch (check.state) {
    case signature_state_t::good: return "signed by key " + check.key_id;
    case signature_state_t::missing: return "no signature";
    case signature_state_t::malformed: return "signature is malformed";
    case signature_state_t::unknown_key: return "signature by an unknown key";
    case signature_state_t::mismatch: return "signature does not match";
    case signature_state_t::other_image:
        return check.signed_name.empty() ? "signature names no image"
                                         : "signature is for another image (" + check.signed_name + ")";
    }
    // Reached only for a value outside the enum, which then reads as a failure and never as good.
    // Having no default case lets the compiler warn when a new state is left out.
    return "signature is malformed";
}

// Fixed words for a program to read, where signature_check_text is for people. They are string
// literals, so the caller may keep the pointer and must not free it.
const char *signature_state_word(signature_state_t state) {
    switch (state) {
    case signature_state_t::good: return "good";
    case signature_state_t::missing: return "missing";
    case signature_state_t::malformed: return "malformed";
    case signature_state_t::unknown_key: return "unknown-key";
    case signature_state_t::mismatch: return "mismatch";
    case signature_state_t::other_image: return "other-image";
    }
    return "malformed";
}
