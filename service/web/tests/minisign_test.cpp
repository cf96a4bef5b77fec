// SPDX-License-Identifier: MIT
// The minisign key and signature parsers, and image checks against files
// signed here with libsodium in both of minisign's forms (the tests of the
// upgrade route use signatures that minisign itself made).
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "minisign.h"

namespace {

std::string base64(const void *data, size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), static_cast<const unsigned char *>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL: 42 bytes give 56 characters but a length of 57.
    // Without the cut a NUL would end up inside the key and signature files built from this.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A throwaway Ed25519 key pair with a random id, which plays minisign's part: it writes the public
// key file and signs content. The id is not derived from the key; it only tells a checker which
// key to try.
struct TestKey {
    uint8_t id[8];
    uint8_t pk[32];
    uint8_t sk[64];
    TestKey() {
        // Has to come before the key pair and the id are drawn. A second TestKey in the same
        // process gets 1 here, hence "at least 0".
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }
    std::string public_file() const {
        // 2 bytes of algorithm, 8 of id and 32 of key make 42. The algorithm is "Ed" here
        // whichever form the signatures take.
        uint8_t raw[42] = {'E', 'd'};
        std::memcpy(raw + 2, id, 8);
        std::memcpy(raw + 10, pk, 32);
        return "untrusted comment: minisign public key " + minisign_key_id_text(id) + "\n" + base64(raw, sizeof raw) +
               "\n";
    }
    // A signature file as minisign writes it: prehashed ("ED") or legacy ("Ed").
    std::string sign(const std::string &content, const std::string &comment, bool prehashed = true) const {
        uint8_t sig[64];
        // The prehashed form signs the 64-byte BLAKE2b hash of the content, the legacy form the
        // content itself. The algorithm bytes below tell a checker which of the two to verify.
        if (prehashed) {
            uint8_t hash[64];
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(content.data()),
                               content.size(), nullptr, 0);
            crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(content.data()),
                                 content.size(), sk);
        }
        // 2 + 8 + 64 = 74 bytes, which become 100 base64 characters ending in a single "=". The
        // cut-short and padding cases further down rely on these lengths.
        uint8_t raw[74] = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
        std::memcpy(raw + 2, id, 8);
        std::memcpy(raw + 10, sig, 64);
        // The second signature covers the first one followed by the trusted comment, so neither
        // can be exchanged alone. The length is given because the signature may hold NUL bytes.
        std::string global_message(reinterpret_cast<const char *>(sig), 64);
        global_message += comment;
        uint8_t global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char *>(global_message.data()),
                             global_message.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + base64(raw, sizeof raw) +
               "\ntrusted comment: " + comment + "\n" + base64(global, sizeof global) + "\n";
    }
};

// Drops the newlines, and join puts them back: for text that ends in a newline,
// join(lines_of(text)) is the text again.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    return text;
}

TEST(MinisignKey, ParsesAPublicKeyAndPrintsItsIdAsMinisignDoes) {
    TestKey key;
    // The id is printed as a little-endian number, last byte first: 0x8A leads and 0x77 ends the
    // text.
    const uint8_t id[8] = {0x77, 0xBD, 0x83, 0xB9, 0x67, 0xE0, 0xB1, 0x8A};
    EXPECT_EQ(minisign_key_id_text(id), "8AB1E067B983BD77");  // as "minisign -G" printed this id
    // minisign prints the number without leading zeros ("public key A57F99A2CE67125").
    const uint8_t low[8] = {0x25, 0x71, 0xE6, 0x2C, 0x9A, 0xF9, 0x57, 0x0A};
    EXPECT_EQ(minisign_key_id_text(low), "A57F99A2CE67125");
    const uint8_t zero[8] = {0};
    // Dropping leading zeros must still leave one digit.
    EXPECT_EQ(minisign_key_id_text(zero), "0");
    // A key file that minisign 0.11 wrote.
    const std::string made = "untrusted comment: minisign public key 8AB1E067B983BD77\n"
                             "RWR3vYO5Z+CxipgK6vP2sZunbK7AhzOTHbHu3i0RKGfMdueezXm4YvdM\n";
    minisign_key_t parsed;
    ASSERT_TRUE(minisign_parse_public_key(made.data(), made.size(), &parsed));
    EXPECT_EQ(minisign_key_id_text(parsed.id), "8AB1E067B983BD77");

    // The same parser on a fresh random key, where the raw id and key bytes can be compared with
    // what went in.
    const std::string text = key.public_file();
    ASSERT_TRUE(minisign_parse_public_key(text.data(), text.size(), &parsed));
    EXPECT_EQ(std::memcmp(parsed.id, key.id, 8), 0);
    EXPECT_EQ(std::memcmp(parsed.public_key, key.pk, 32), 0);

    const std::vector<std::string> lines = lines_of(text);
    std::string wrong_algorithm = lines[1];
    wrong_algorithm[1] = 'R';  // "RR..." decodes to "E" and 0x1_ rather than "Ed"
    // Apart from the empty text, the cases are built from the good file's own lines, so a refusal
    // points at the fault named. The key line is 56 characters long; one fewer and one more are
    // both refused. The NUL is passed with its length, since a plain literal would lose it.
    const std::vector<std::pair<const char *, std::string>> bad = {
        {"empty", ""},
        {"comment only", lines[0] + "\n"},
        {"no comment line", lines[1] + "\n"},
        {"other comment label", "comment: x\n" + lines[1] + "\n"},
        {"key cut short", lines[0] + "\n" + lines[1].substr(0, 55) + "\n"},
        {"key with a byte more", lines[0] + "\n" + lines[1] + "A\n"},
        {"algorithm", lines[0] + "\n" + wrong_algorithm + "\n"},
        {"blank in the key", lines[0] + "\n" + lines[1].substr(0, 20) + " " + lines[1].substr(20) + "\n"},
        {"NUL byte", lines[0] + std::string("\0", 1) + "\n" + lines[1] + "\n"},
        {"over-long", lines[0] + std::string(kMinisignMaxFileBytes, 'x') + "\n" + lines[1] + "\n"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.first);
        EXPECT_FALSE(minisign_parse_public_key(c.second.data(), c.second.size(), &parsed));
    }
}

TEST(MinisignSignature, ParsesBothFormsAndRefusesTruncatedOrGarbageFiles) {
    TestKey key;
    // The content "image" plays no part in this test: the parser is given the signature text alone
    // and verifies nothing against an image.
    const std::string hashed = key.sign("image", "timestamp:1\tfile:env.img\thashed");
    const std::string legacy = key.sign("image", "timestamp:1\tfile:env.img", false);
    minisign_signature_t sig;
    ASSERT_TRUE(minisign_parse_signature(hashed.data(), hashed.size(), &sig));
    EXPECT_TRUE(sig.prehashed);
    EXPECT_EQ(sig.trusted_comment, "timestamp:1\tfile:env.img\thashed");
    EXPECT_EQ(std::memcmp(sig.key_id, key.id, 8), 0);
    ASSERT_TRUE(minisign_parse_signature(legacy.data(), legacy.size(), &sig));
    EXPECT_FALSE(sig.prehashed);
    EXPECT_EQ(sig.trusted_comment, "timestamp:1\tfile:env.img");

    const std::vector<std::string> l = lines_of(hashed);
    // Untrusted comment, signature, trusted comment, global signature. The cases below index all
    // four, so a different count has to stop the test here.
    ASSERT_EQ(l.size(), 4u);
    std::string crlf;
    for (const std::string &line : l) crlf += line + "\r\n";
    // Three variations that must be accepted: CRLF line ends, extra text after the fourth line,
    // and a last line without its newline.
    for (const std::string &good : {crlf, join(l) + "trailing lines are not read\n",
                                    l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3]}) {
        EXPECT_TRUE(minisign_parse_signature(good.data(), good.size(), &sig)) << good;
    }

    std::string other_algorithm = l[1];
    other_algorithm[2] = 'B';  // "RUB..." decodes to "E" and a byte that is neither "D" nor "d"
    // The length stays at 100 characters, so it is the alphabet that has to give this one away.
    std::string bad_char = l[1];
    bad_char[10] = '*';
    // Both signature cuts stop at a multiple of four characters and are still valid base64, so
    // only the decoded size shows the fault: 96 characters give 72 bytes instead of 74, and 80
    // give 60 instead of 64.
    const std::vector<std::pair<const char *, std::string>> bad = {
        {"empty", ""},
        {"newlines only", "\n\n\n\n"},
        {"one line", l[0] + "\n"},
        {"two lines", l[0] + "\n" + l[1] + "\n"},
        {"three lines", l[0] + "\n" + l[1] + "\n" + l[2] + "\n"},
        {"global signature cut short", l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3].substr(0, 80) + "\n"},
        {"signature cut short", l[0] + "\n" + l[1].substr(0, 96) + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"signature line empty", l[0] + "\n\n" + l[2] + "\n" + l[3] + "\n"},
        {"no untrusted comment label", "signature\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"no trusted comment label", l[0] + "\n" + l[1] + "\ncomment: x\n" + l[3] + "\n"},
        {"lines swapped", l[0] + "\n" + l[2] + "\n" + l[1] + "\n" + l[3] + "\n"},
        {"unknown algorithm", l[0] + "\n" + other_algorithm + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"not base64", l[0] + "\n" + bad_char + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"padding dropped", l[0] + "\n" + l[1].substr(0, l[1].size() - 1) + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"a public key instead", key.public_file()},
        {"NUL in the comment", l[0] + "\n" + l[1] + "\n" + l[2] + std::string("\0", 1) + "\n" + l[3] + "\n"},
        {"binary garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"over-long", l[0] + std::string(kMinisignMaxFileBytes, 'x') + "\n" + l[1] + "\n" + l[2] + "\n" + l[3]},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.first);
        EXPECT_FALSE(minisign_parse_signature(c.second.data(), c.second.size(), &sig));
    }
}

// Each test gets its own temporary folder, fresh keys and a keyring that holds the trusted key but
// not the stranger's. Tests write an image and its ".minisig" file there, then call check.
class MinisignCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char templ[] = "/tmp/minisign-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        ring.keys.push_back(as_key(trusted));
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    static minisign_key_t as_key(const TestKey &k) {
        minisign_key_t key;
        std::memcpy(key.id, k.id, 8);
        std::memcpy(key.public_key, k.pk, 32);
        return key;
    }
    void write(const std::string &name, const std::string &content) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a check reads it. Truncating lets a test write the same name again.
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << content;
    }
    // The name serves twice: it locates the file, and it is what the "file:" field of the trusted
    // comment must match.
    signature_check_t check(const std::string &name) { return minisign_check_image(dir + "/" + name, name, ring); }

    std::string dir;
    TestKey trusted, stranger;
    minisign_keyring_t ring;
};

TEST_F(MinisignCheck, GoodSignaturesInBothFormsNameTheKey) {
    // 307207 bytes: the odd 7 also make the last read a partial one for any power-of-two chunk
    // size.
    const std::string image(300 * 1024 + 7, 'u');  // more than one read chunk
    write("uboot.img", image);
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
        write("uboot.img.minisig", trusted.sign(image, "timestamp:5\tfile:uboot.img", prehashed));
        signature_check_t c = check("uboot.img");
        EXPECT_EQ(c.state, signature_state_t::good);
        EXPECT_EQ(c.key_id, minisign_key_id_text(trusted.id));
        EXPECT_EQ(signature_check_text(c), "signed by key " + minisign_key_id_text(trusted.id));
    }
    // An empty image is a valid one, and the comment needs no timestamp: "file:" may stand first
    // and alone.
    write("env.img", "");
    write("env.img.minisig", trusted.sign("", "file:env.img", false));
    EXPECT_EQ(check("env.img").state, signature_state_t::good);
}

TEST_F(MinisignCheck, EachFaultHasItsOwnState) {
    const std::string image = "IMAGE CONTENT";
    const std::string good = trusted.sign(image, "timestamp:5\tfile:uboot.img\thashed");
    std::vector<std::string> l = lines_of(good);
    // Both signatures are taken over from the good file, so the image's own signature still holds
    // and only the global one can reveal the new comment.
    std::string forged_comment = l[0] + "\n" + l[1] + "\ntrusted comment: timestamp:5\tfile:uboot.img\tversion:9\n" +
                                 l[3] + "\n";
    struct Case {
        const char *what;
        std::string content;
        // Only null or not null counts; the text to write is in signature_text.
        const char *signature;  // nullptr: no signature file
        std::string signature_text;
        signature_state_t state;
        std::string text;
    };
    // Each case expects a state and its exact message. "uboot.img.old" begins with the image's
    // name, so the field must be compared whole. In "truncated", half of the 295 characters ends
    // the text 93 characters into the signature line.
    const std::vector<Case> cases = {
        {"no signature", image, nullptr, "", signature_state_t::missing, "no signature"},
        {"tampered image", image + "!", "", good, signature_state_t::mismatch, "signature does not match"},
        {"trusted comment changed", image, "", forged_comment, signature_state_t::mismatch,
         "signature does not match"},
        {"another key", image, "", stranger.sign(image, "file:uboot.img"), signature_state_t::unknown_key,
         "signature by an unknown key"},
        {"signed for another partition", image, "", trusted.sign(image, "timestamp:5\tfile:env.img"),
         signature_state_t::other_image, "signature is for another image (env.img)"},
        {"comment names no file", image, "", trusted.sign(image, "release 1.2"), signature_state_t::other_image,
         "signature names no image"},
        {"file name as a prefix only", image, "", trusted.sign(image, "file:uboot.img.old"),
         signature_state_t::other_image, "signature is for another image (uboot.img.old)"},
        {"garbage", image, "", "untrusted comment: x\nnot a signature\n", signature_state_t::malformed,
         "signature is malformed"},
        {"truncated", image, "", good.substr(0, good.size() / 2), signature_state_t::malformed,
         "signature is malformed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before left, so that a case without a signature holds wherever it
        // stands in the list.
        unlink((dir + "/uboot.img.minisig").c_str());
        write("uboot.img", c.content);
        if (c.signature) write("uboot.img.minisig", c.signature_text);
        signature_check_t r = check("uboot.img");
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(signature_check_text(r), c.text);
    }
    // Both keys in the ring: either one is enough.
    ring.keys.push_back(as_key(stranger));
    write("uboot.img", image);
    write("uboot.img.minisig", stranger.sign(image, "file:uboot.img"));
    EXPECT_EQ(check("uboot.img").state, signature_state_t::good);
    EXPECT_EQ(check("uboot.img").key_id, minisign_key_id_text(stranger.id));
}

TEST_F(MinisignCheck, KeyFolderCountsUnreadableKeysAsKeyed) {
    EXPECT_FALSE(minisign_load_keys(dir + "/none").keyed());
    // A file without the ".pub" ending counts neither as a key nor as an unreadable one.
    write("README", "not a key");
    EXPECT_FALSE(minisign_load_keys(dir).keyed());
    // Written in reverse, so that creation order would not pass for the name order expected below.
    write("b.pub", stranger.public_file());
    write("a.pub", trusted.public_file());
    minisign_keyring_t loaded = minisign_load_keys(dir);
    ASSERT_EQ(loaded.keys.size(), 2u);
    EXPECT_EQ(std::memcmp(loaded.keys[0].id, trusted.id, 8), 0);  // name order
    EXPECT_TRUE(loaded.unreadable.empty());
    // Text that does not parse and an empty file are treated alike: both are listed by name as
    // unreadable, and either keeps the ring keyed.
    write("a.pub", "garbage");
    write("b.pub", "");
    loaded = minisign_load_keys(dir);
    EXPECT_TRUE(loaded.keys.empty());
    EXPECT_EQ(loaded.unreadable, (std::vector<std::string>{"a.pub", "b.pub"}));
    EXPECT_TRUE(loaded.keyed()) << "a broken key file must not turn the checks off";
}

}  // namespace
