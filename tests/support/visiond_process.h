// SPDX-License-Identifier: MIT
// The real visiond binary, started in a board root with the given settings;
// its standard output and error are captured to files for the test to read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago, claimed for this
// process against every other test process until release_port.
int free_port();
// Gives a port from free_port back once its server is gone; other ports are
// left alone.
void release_port(int port);

class Visiond {
  public:
    // env: extra environment (VISIOND_SIM_FAULTS, ...). VISIOND_ROOT,
    // VISIOND_HTTP_PORT and VISIOND_SIM_TRACE are set unless given.
    Visiond(const std::string &board_dir, std::vector<std::string> args = {},
            std::map<std::string, std::string> env = {});
    ~Visiond();  // kills the process if it still runs
    Visiond(const Visiond &) = delete;
    Visiond &operator=(const Visiond &) = delete;

    void start();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int rtsp_port() const { return rtsp_port_; }            // VISIOND_RTSP_PORT
    int discovery_port() const { return discovery_port_; }  // VISIOND_DISCOVERY_PORT (UDP)
    std::string base_url() const;       // http://127.0.0.1:PORT
    std::string link_address() const;   // 127.0.0.1:PORT, the accepted Host

    std::string out() const;    // standard output so far
    std::string err() const;    // standard error (the log) so far
    std::string trace() const;  // the simulated platform's call trace
    bool wait_out(const std::string &text, std::chrono::milliseconds timeout) const;
    bool wait_err(const std::string &text, std::chrono::milliseconds timeout) const;
    bool wait_trace(const std::string &text, std::chrono::milliseconds timeout) const;
    // Waits until the web server answers on the port with all its routes.
    bool wait_listening(std::chrono::milliseconds timeout) const;

    bool running();
    // Waits for the process to end; returns its exit status, or -1000 - signal,
    // or -2000 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);
    void kill_now();

  private:
    std::string board_dir_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::string out_path_, err_path_, trace_path_;
    int port_ = 0;
    bool owns_port_ = false;  // picked here with free_port
    int rtsp_port_ = 0;
    bool owns_rtsp_port_ = false;
    int discovery_port_ = 0;
    bool owns_discovery_port_ = false;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace testing_support
