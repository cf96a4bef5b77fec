// The web password file: htdigest lines, realm "admin", the one user the
// service writes is "brenvoli". Written only through CivetWeb.
#pragma once

#include <mutex>
#include <string>

constexpr const char *kPasswordRealm = "admin";
constexpr const char *kPasswordUser = "brenvoli";

// Serialises every rewrite of the password file, and the digest gate's read
// of it: CivetWeb rewrites through one fixed temporary file and removes the
// old file before renaming, so unserialised writers corrupt it. Never held
// together with another named mutex.
extern std::mutex password_file_mtx;

std::string password_file_path();  // the board's /userdata/password

// Writes the default line when the file does not exist; an existing file
// is left as it is. Takes password_file_mtx itself.
void password_file_create_if_missing();

// Sets the password of "brenvoli" (other lines stay). 1 on success, as
// mg_modify_passwords_file. Caller holds password_file_mtx.
int password_file_set(const char *password);

// Sets the default password. Caller holds password_file_mtx.
void password_file_set_default();
