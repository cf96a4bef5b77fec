#include "password_file.h"

#include <sys/stat.h>

#include "board_path.h"
#include "civetweb.h"
#include "settings.h"

std::mutex password_file_mtx;

std::string password_file_path() { return board_path("/userdata/password"); }

void password_file_create_if_missing() {
    struct stat st;
    if (stat(password_file_path().c_str(), &st) == 0) return;
    std::lock_guard<std::mutex> lock(password_file_mtx);
    password_file_set_default();
}

int password_file_set(const char *password) {
    return mg_modify_passwords_file(password_file_path().c_str(), kPasswordRealm, kPasswordUser, password);
}

void password_file_set_default() { password_file_set(settings().default_web_password.c_str()); }
