// SPDX-License-Identifier: MIT
#include "sealed_password.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "board_path.h"
#include "board_secret.h"
#include "civetweb.h"
#include "log.h"
#include "password_file.h"
#include "safe_file.h"
#include "settings.h"

namespace {

// Binds the key to this use: the same secret serves other purposes.
constexpr const char kKeyContext[] = "visiond sealed web password v1";
// Counts the whole file: 24 bytes of nonce and 16 of tag leave 4056 for the password. Checked when
// loading, not when storing.
constexpr size_t kMaxSealedBytes = 4096;

bool sodium_ready() {
    // sodium_init gives 0 the first time and 1 when it has already run, so only a negative value
    // is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The key: BLAKE2b of the board's secret, keyed by the context.
void derive_key(unsigned char key[crypto_secretbox_KEYBYTES]) {
    const std::string &secret = board_secret();
    // The key depends on nothing but the secret and the context, so changing either leaves
    // existing files unopenable.
    crypto_generichash(key, crypto_secretbox_KEYBYTES, reinterpret_cast<const unsigned char *>(secret.data()),
                       secret.size(), reinterpret_cast<const unsigned char *>(kKeyContext), sizeof kKeyContext - 1);
}

}  // namespace

std::string sealed_password_path() { return board_path("/userdata/password.sealed"); }

bool sealed_password_store(const char *password) {
    // Without a board secret there is nothing to seal with: no file is written, and true keeps the
    // erase route's reply from turning into -1.
    if (!board_has_secret()) return true;
    if (!sodium_ready()) return false;
    const size_t n = std::strlen(password);
    // The file: nonce, then the sealed password (with its tag).
    std::vector<unsigned char> file(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + n);
    // The key is the same at each store, so each needs a fresh nonce; it lies in clear at the
    // front because opening needs it.
    randombytes_buf(file.data(), crypto_secretbox_NONCEBYTES);
    unsigned char key[crypto_secretbox_KEYBYTES];
    derive_key(key);
    crypto_secretbox_easy(file.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(password),
                          n, file.data(), key);
    sodium_memzero(key, sizeof key);
    safe_file_step failed = safe_file_step::none;
    safe_file_options options;
    options.mode = 0600;
    if (!safe_file_replace(sealed_password_path(), file.data(), file.size(), options, &failed)) {
        LOG("sealed_password_store", "sealed password write fail! %s\n", safe_file_step_name(failed));
        return false;
    }
    return true;
}

bool sealed_password_set_default() { return sealed_password_store(password_file_default().c_str()); }

bool sealed_password_load(std::string *password) {
    if (!board_has_secret() || !sodium_ready()) return false;
    std::ifstream f(sealed_password_path(), std::ios::binary);
    if (!f) return false;
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Under 40 bytes the subtraction below would wrap round; exactly 40 is an empty password.
    if (file.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES || file.size() > kMaxSealedBytes)
        return false;
    std::vector<unsigned char> clear(file.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    unsigned char key[crypto_secretbox_KEYBYTES];
    derive_key(key);
    // The tag is verified first, so a changed byte or another secret fails here and *password
    // stays untouched.
    const bool ok = crypto_secretbox_open_easy(clear.data(), file.data() + crypto_secretbox_NONCEBYTES,
                                               file.size() - crypto_secretbox_NONCEBYTES, file.data(), key) == 0;
    sodium_memzero(key, sizeof key);
    if (!ok) {
        LOG("sealed_password_load", "sealed password does not open: UsernameToken logins refused\n");
        return false;
    }
    password->assign(clear.begin(), clear.end());
    sodium_memzero(clear.data(), clear.size());
    return true;
}

// Seals the default password when no sealed file exists and the password file still holds the
// default's line. Any other password is there only as a hash, so it can't be sealed from here.
void sealed_password_check_at_start() {
    if (!board_has_secret()) return;
    std::ifstream sealed(sealed_password_path());
    if (sealed) return;
    std::ifstream file(password_file_path());
    std::stringstream text;
    text << file.rdbuf();
    char ha1[33];
    mg_md5(ha1, kPasswordUser, ":", kPasswordRealm, ":", password_file_default().c_str(), nullptr);
    const std::string line = std::string(kPasswordUser) + ":" + kPasswordRealm + ":" + ha1 + "\n";
    const std::string all = text.str();
    const size_t at = all.find(line);
    // The match has to begin a line, or a longer user name with the same ending would pass for the
    // default user.
    if (at != std::string::npos && (at == 0 || all[at - 1] == '\n')) sealed_password_set_default();
}
