// SPDX-License-Identifier: MIT
#include "password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "board_path.h"
#include "board_secret.h"
#include "civetweb.h"
#include "log.h"
#include "safe_file.h"
#include "settings.h"

namespace {

constexpr const char *kWord = "password_file";
constexpr const char *kTempPrefix = ".password.";  // temporary files beside the file
constexpr size_t kHa1Hex = 32;

// Serialises the read-modify-write of the file between writers; readers
// (the digest gate) need no lock, since the file is only ever replaced whole.
std::mutex password_file_mtx;

#ifndef VISIOND_BOARD_BUILD
// VISIOND_PASSWORD_FAULT=<step>=<fail|kill>: the write fails at that step
// (as on a full disk) or the process is killed there (as by a power cut).
// Read once; the simulated board only.
bool fault_at(safe_file_step step) {
    static const std::string fault = [] {
        const char *v = std::getenv("VISIOND_PASSWORD_FAULT");
        return std::string(v ? v : "");
    }();
    const std::string name = safe_file_step_name(step);
    if (fault == name + "=kill") raise(SIGKILL);
    return fault == name + "=fail";
}
#else
bool fault_at(safe_file_step) { return false; }
#endif

safe_file_options write_options() {
    safe_file_options o;
    o.mode = 0600;
    o.temp_prefix = kTempPrefix;
    o.fault_at = fault_at;
    return o;
}

// Replaces the file with `content` (see safe_file.h). A failed folder sync
// after the rename is logged; the change stands.
bool replace_file(const std::string &content) {
    safe_file_step failed = safe_file_step::none;
    bool ok = safe_file_replace(password_file_path(), content, write_options(), &failed);
    if (!ok) {
        LOG(kWord, "password file write fail! %s\n", safe_file_step_name(failed));
        return false;
    }
    if (failed == safe_file_step::dirsync) LOG(kWord, "password folder sync fail!\n");
    return true;
}

std::string read_file(const std::string &path, bool *exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string user_prefix() { return std::string(kPasswordUser) + ":" + kPasswordRealm + ":"; }

std::string user_line(const char *password) {
    char ha1[kHa1Hex + 1];
    mg_md5(ha1, kPasswordUser, ":", kPasswordRealm, ":", password, nullptr);
    std::string line = user_prefix() + ha1 + "\n";
    std::memset(ha1, 0, sizeof ha1);
    return line;
}

// "brenvoli:admin:" and 32 lowercase hexadecimal digits.
bool is_valid_user_line(const std::string &line) {
    const std::string head = user_prefix();
    if (line.size() != head.size() + kHa1Hex || line.compare(0, head.size(), head) != 0) return false;
    return line.find_first_not_of("0123456789abcdef", head.size()) == std::string::npos;
}

bool has_valid_user_line(const std::string &text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (is_valid_user_line(line)) return true;
    }
    return false;
}

}  // namespace

std::string password_file_path() { return board_path("/userdata/password"); }

std::string password_file_default() {
    return board_has_secret() ? board_secret() : settings().default_web_password;
}

void password_file_check_at_start() {
    std::lock_guard<std::mutex> lock(password_file_mtx);
    const std::string path = password_file_path();
    safe_file_remove_temps(safe_file_folder_of(path), kTempPrefix);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        replace_file(user_line(password_file_default().c_str()));
        return;
    }
    // The file may have been provisioned for other users: it is never
    // replaced here, only reported.
    bool readable = false;
    const std::string text = read_file(path, &readable);
    if (!has_valid_user_line(text))
        LOG(kWord, "password file has no valid line for %s (%s): /system/erase restores the default password\n",
            kPasswordUser, !readable ? "unreadable" : text.empty() ? "empty" : "other lines only");
}

int password_file_ha1(const std::string &user, std::string *ha1) {
    bool exists = false;
    const std::string text = read_file(password_file_path(), &exists);
    if (!exists) return -1;
    const std::string head = user + ":" + kPasswordRealm + ":";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() == head.size() + kHa1Hex && line.compare(0, head.size(), head) == 0) {
            *ha1 = line.substr(head.size());
            return 1;
        }
    }
    return 0;
}

bool password_file_set(const char *password) {
    std::lock_guard<std::mutex> lock(password_file_mtx);
    bool exists = false;
    std::istringstream lines(read_file(password_file_path(), &exists));
    // Other users' lines stay in their place; the user's line is replaced
    // where it was, or added at the end.
    std::string content, line;
    bool placed = false;
    const std::string head = user_prefix();
    while (std::getline(lines, line)) {
        if (line.compare(0, head.size(), head) == 0) {
            if (!placed) content += user_line(password);
            placed = true;
            continue;
        }
        content += line + "\n";
    }
    if (!placed) content += user_line(password);
    bool ok = replace_file(content);
    std::fill(content.begin(), content.end(), '\0');
    return ok;
}

bool password_file_set_default() {
    std::lock_guard<std::mutex> lock(password_file_mtx);
    return replace_file(user_line(password_file_default().c_str()));
}
