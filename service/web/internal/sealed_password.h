// SPDX-License-Identifier: MIT
// The web password sealed for WS-Security UsernameToken checks: a token's
// digest needs the password itself, which the password file (HA1 digests)
// does not hold. On a board with its own secret the password is also kept
// encrypted and authenticated (libsodium's secretbox) under a key derived
// from that secret, in "/userdata/password.sealed" (mode 0600, written the
// safe way). A board without the secret keeps no such file, and has no
// UsernameToken logins.
#pragma once

#include <string>

std::string sealed_password_path();  // the board's /userdata/password.sealed

// Seals and stores the password (after chpasswd). True when it is in place,
// or when the board has no secret (nothing to store).
bool sealed_password_store(const char *password);
// The default password sealed (after an erase).
bool sealed_password_set_default();
// At start-up: with no sealed file, the default is sealed when the password
// file still holds the default password.
void sealed_password_check_at_start();
// The password, when the board has a secret and the file opens with its key.
bool sealed_password_load(std::string *password);
