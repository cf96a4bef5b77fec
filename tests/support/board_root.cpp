// SPDX-License-Identifier: MIT
#include "board_root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {
// Lays out throwaway board directories for tests. The constructor makes a unique directory and
// fills it from the source tree with shell commands, the file helpers resolve relative names
// against it through path(), and the destructor deletes it. Every path put into a shell command
// goes through quote(), which wraps it in single quotes and replaces an inner quote by '\'', so
// a'b becomes 'a'\''b'.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
}  // namespace

int run_shell(const std::string &cmd) {
    int st = std::system(cmd.c_str());
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

BoardRoot::BoardRoot() {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/visiond-board-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    char *made = mkdtemp(&templ[0]);
    if (!made) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    // The trailing "/." makes cp copy what is inside rootfs, hidden files too, instead of creating
    // a rootfs subdirectory.
    std::string src = std::string(VISIOND_SOURCE_DIR) + "/board/rootfs/.";
    if (run_shell("cp -a " + quote(src) + " " + quote(dir_) + " && mkdir -p " + quote(dir_ + "/userdata/model") +
                  " " + quote(dir_ + "/userdata/firmware")) != 0)
        throw std::runtime_error("cannot lay out board root");
}

BoardRoot::~BoardRoot() {
    if (std::getenv("VISIOND_TEST_KEEP")) return;
    // Files in a directory without write permission cannot be deleted, so the permission is given
    // back first.
    run_shell("chmod -R u+w " + quote(dir_) + " 2>/dev/null; rm -rf " + quote(dir_));
}

std::string BoardRoot::path(const std::string &rel) const { return dir_ + "/" + rel; }

void BoardRoot::write_file(const std::string &rel, const std::string &content) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + rel);
    f << content;
}

std::string read_whole_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string demo_file(const std::string &name) {
    return read_whole_file(std::string(VISIOND_SOURCE_DIR) + "/board/models/" + name);
}

std::string BoardRoot::read_file(const std::string &rel) const { return read_whole_file(path(rel)); }

bool BoardRoot::exists(const std::string &rel) const {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path(rel).c_str(), &st) == 0;
}

void BoardRoot::give_secret(const std::string &secret) const {
    if (run_shell("mkdir -p " + quote(path("oem/usr/share/board"))) != 0)
        throw std::runtime_error("cannot create oem/usr/share/board");
    write_file("oem/usr/share/board/secret", secret + "\n");
}

void BoardRoot::remove(const std::string &rel) const {
    run_shell("rm -rf " + quote(path(rel)));
}

}  // namespace testing_support
