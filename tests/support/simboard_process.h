// SPDX-License-Identifier: MIT
// The real simboard binary (which runs the real visiond), started on a free
// port with a board root of its own; its standard output (the decoded serial
// frames) and standard error (its messages) are captured for the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class Simboard {
  public:
    // args: simboard options besides --root and --port. root: "" makes a
    // temporary one (removed at the end); port 0 picks a free one.
    explicit Simboard(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                      std::string root = "", int port = 0);
    ~Simboard();  // stops simboard (SIGKILL if it is still running)
    Simboard(const Simboard &) = delete;
    Simboard &operator=(const Simboard &) = delete;

    void start();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string &root() const { return root_; }
    std::string base_url() const;      // http://127.0.0.1:PORT
    std::string link_address() const;  // 127.0.0.1:PORT
    // The board's secret (its default password and reset code), as simboard
    // made it for the root; "" before the first start.
    std::string secret() const;

    std::string out() const;          // decoded frames so far, one JSON line each
    std::string err() const;          // simboard's messages
    std::string visiond_log() const;  // visiond's output, <root>/visiond.log
    std::vector<std::string> out_lines() const;
    bool wait_err(const std::string &text, std::chrono::milliseconds timeout) const;
    // Waits for the n-th (1-based) "the board is up" message.
    bool wait_up(int n, std::chrono::milliseconds timeout) const;
    // The pids of every visiond it started, in order (from its messages).
    std::vector<pid_t> visiond_pids() const;

    bool running();
    void signal(int sig);
    // As Visiond::wait_exit: exit status, -1000 - signal, -2000 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);

  private:
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::string root_, out_path_, err_path_, capture_dir_;
    bool own_root_ = false;
    int port_ = 0;
    bool owns_port_ = false;  // picked here with free_port
    std::vector<int> extra_ports_;  // RTSP and discovery ports picked here with free_port
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// True when no process is left in the process group (visiond's group has
// visiond's pid as its id).
bool process_group_gone(pid_t pgid);

}  // namespace testing_support
