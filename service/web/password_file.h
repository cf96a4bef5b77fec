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

// At start-up: a missing file gets the default line. A file that is empty
// or holds no valid line for "brenvoli" is damaged: it is logged, kept as
// "password.damaged" beside it, and replaced by the default line. Left-over
// temporary files of interrupted writes are removed.
void password_file_check_at_start();

// Sets the password of "brenvoli"; other lines stay. True when the new file
// is in place; false (nothing changed, the old file byte for byte) when any
// step of the write failed.
bool password_file_set(const char *password);

// Replaces the file with exactly the default line. True when it is in place.
bool password_file_set_default();
