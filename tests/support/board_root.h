// SPDX-License-Identifier: MIT
// A temporary simulated board root, laid out from board/rootfs, removed
// when the object goes away.
#pragma once

#include <string>

namespace testing_support {

class BoardRoot {
  public:
    BoardRoot();  // copies board/rootfs, adds userdata/model and userdata/firmware
    ~BoardRoot();
    BoardRoot(const BoardRoot &) = delete;
    BoardRoot &operator=(const BoardRoot &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const;  // rel like "userdata/password"
    void write_file(const std::string &rel, const std::string &content) const;
    std::string read_file(const std::string &rel) const;  // "" when missing
    bool exists(const std::string &rel) const;
    void remove(const std::string &rel) const;
    // Writes the board's secret (oem/usr/share/board/secret), as a board
    // made with a label has it; a root has none unless given one.
    void give_secret(const std::string &secret) const;

  private:
    std::string dir_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_whole_file(const std::string &path);

// A demo model or label file of board/models (e.g. "yolov5.rknn").
std::string demo_file(const std::string &name);

// Runs a shell command; returns its exit status (-1 if it did not exit).
int run_shell(const std::string &cmd);

}  // namespace testing_support
