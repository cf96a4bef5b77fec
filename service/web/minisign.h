// SPDX-License-Identifier: MIT
// Signed boot images: minisign public keys and signatures, checked with
// libsodium. A public key file is a comment line and the base64 of "Ed",
// the 8-byte key id and the 32-byte Ed25519 key. A signature file is four
// lines: an untrusted comment, the base64 of the algorithm ("ED": the
// signature is over the file's BLAKE2b-512, "Ed": over the file itself), the
// key id and the 64-byte signature, then "trusted comment: " with its text,
// then the base64 of a second signature over the first one and that text.
// The parsers are pure functions of the bytes given, for tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kMinisignMaxFileBytes = 16 * 1024;  // a key or signature file longer than this is refused

struct minisign_key_t {
    uint8_t id[8];
    uint8_t public_key[32];
};

struct minisign_signature_t {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    uint8_t key_id[8];
    uint8_t signature[64];
    std::string trusted_comment;  // the text after "trusted comment: ", without the line end
    uint8_t global_signature[64];
};

// False for anything that is not a whole minisign public key (Ed25519).
bool minisign_parse_public_key(const char *text, size_t length, minisign_key_t *out);

// False for anything that is not a whole minisign signature: a missing or
// mislabelled line, bad base64, a wrong length, an unknown algorithm, a NUL
// byte. Lines may end in "\r\n"; what follows the fourth line is not read.
bool minisign_parse_signature(const char *text, size_t length, minisign_signature_t *out);

// The key id as minisign prints it: the id read as a little-endian number,
// in uppercase hexadecimal without leading zeros ("A57F99A2CE67125").
std::string minisign_key_id_text(const uint8_t id[8]);

// The keys a board trusts: every "*.pub" of a folder, in name order.
struct minisign_keyring_t {
    std::vector<minisign_key_t> keys;
    std::vector<std::string> unreadable;  // "*.pub" files that hold no usable key
    // A board with a key file, usable or not, accepts only signed images.
    bool keyed() const { return !keys.empty() || !unreadable.empty(); }
};
minisign_keyring_t minisign_load_keys(const std::string &dir);

enum class signature_state_t {
    good,          // signed by one of the keys, for this image's name
    missing,       // no "<image>.minisig"
    malformed,     // the signature file cannot be read as one
    unknown_key,   // signed by a key the board does not hold
    mismatch,      // the image or the trusted comment is not what was signed
    other_image,   // a good signature whose trusted comment names another file
};

struct signature_check_t {
    signature_state_t state = signature_state_t::missing;
    std::string key_id;  // minisign_key_id_text of the signing key (good, mismatch, other_image)
    std::string signed_name;  // the file the trusted comment names (other_image), log-escaped
};

// Checks the image at image_path against the signature at image_path +
// ".minisig" with the keys. `name` is the image's file name ("env.img"):
// the trusted comment must name it ("file:env.img", as minisign writes it),
// so that an image signed for one partition cannot be written to another.
// The image is streamed through BLAKE2b (prehashed) or mapped (legacy).
signature_check_t minisign_check_image(const std::string &image_path, const std::string &name,
                                       const minisign_keyring_t &keyring);

// The reason of a check as a log line ends: "signed by key <id>", "no
// signature", "signature by an unknown key", "signature does not match",
// "signature is malformed", "signature is for another image (<name>)".
std::string signature_check_text(const signature_check_t &check);
// A short word for the state: "good", "missing", "malformed", "unknown-key",
// "mismatch", "other-image".
const char *signature_state_word(signature_state_t state);
