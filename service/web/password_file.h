// SPDX-License-Identifier: MIT
// The web password file: htdigest lines, realm "admin", the one user the
// service writes is "brenvoli". Every write replaces the whole file
// atomically (a new file beside it, synced, renamed over it, the folder
// synced), so a reader, a crash or a power cut only ever meets the old or
// the new file, and the digest gate reads it without a lock.
#pragma once

#include <string>

constexpr const char *kPasswordRealm = "admin";
constexpr const char *kPasswordUser = "brenvoli";

std::string password_file_path();  // the board's /userdata/password

// The default password: the board's secret when it has one, else the
// default_web_password setting.
std::string password_file_default();

// At start-up: a missing file gets the default line. A file that exists is
// left byte for byte, whatever it holds; one without a valid line for
// "brenvoli" is logged (an erase restores the default). Left-over temporary
// files of interrupted writes are removed.
void password_file_check_at_start();

// The HA1 digest of `user` in realm "admin", as the file holds it: 1 when
// found, 0 when the file has no such line, -1 when it cannot be read.
int password_file_ha1(const std::string &user, std::string *ha1);

// Sets the password of "brenvoli"; other lines stay. True when the new file
// is in place; false (nothing changed, the old file byte for byte) when any
// step of the write failed.
bool password_file_set(const char *password);

// Replaces the file with exactly the default line. True when it is in place.
bool password_file_set_default();
