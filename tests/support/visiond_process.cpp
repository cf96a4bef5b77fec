#include "visiond_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "board_root.h"
#include "http_client.h"
#include "spawn.h"
#include "wait.h"

#include <gtest/gtest.h>

namespace testing_support {

// A port that is free now, picked at random below the kernel's ephemeral
// range (32768 and up by default): the tests' own client connections take
// their local ports from that range, so they can never land on a port handed
// out here before its server binds it, and tests that run side by side
// seldom pick the same one.
int free_port() {
    static std::mt19937 pick(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::mutex pick_mtx;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port;
        {
            std::lock_guard<std::mutex> lock(pick_mtx);
            port = std::uniform_int_distribution<int>(20000, 32767)(pick);
        }
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool free = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (free) return port;
    }
    throw std::runtime_error("no free port");
}

Visiond::Visiond(const std::string &board_dir, std::vector<std::string> args,
                 std::map<std::string, std::string> env)
    : board_dir_(board_dir), args_(std::move(args)), env_(std::move(env)) {
    out_path_ = board_dir_ + "/.visiond.out";
    err_path_ = board_dir_ + "/.visiond.err";
    trace_path_ = board_dir_ + "/.visiond.trace";
    if (!env_.count("VISIOND_HTTP_PORT")) env_["VISIOND_HTTP_PORT"] = std::to_string(free_port());
    port_ = std::atoi(env_["VISIOND_HTTP_PORT"].c_str());
    if (!env_.count("VISIOND_ROOT")) env_["VISIOND_ROOT"] = board_dir_;
    if (!env_.count("VISIOND_SIM_TRACE")) env_["VISIOND_SIM_TRACE"] = trace_path_;
    if (!env_.count("VISIOND_SIM_FPS")) env_["VISIOND_SIM_FPS"] = "15";
}

Visiond::~Visiond() {
    kill_now();
    // A sanitizer report from the service fails the test that ran it.
    std::string log = err();
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
        if (log.find(mark) != std::string::npos) ADD_FAILURE() << "visiond reported: " << mark << "\n" << log;
    }
}

void Visiond::start() {
    SpawnOptions launch;
    launch.argv.push_back(VISIOND_BIN);
    launch.argv.insert(launch.argv.end(), args_.begin(), args_.end());
    launch.env = env_;
    launch.out_path = out_path_;
    launch.err_path = err_path_;
    launch.own_process_group = true;  // the process and its shell commands form one group
    pid_ = spawn(launch);
    reaped_ = false;
}

std::string Visiond::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Visiond::link_address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Visiond::out() const { return read_whole_file(out_path_); }
std::string Visiond::err() const { return read_whole_file(err_path_); }
std::string Visiond::trace() const { return read_whole_file(trace_path_); }

bool Visiond::wait_out(const std::string &text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}
bool Visiond::wait_err(const std::string &text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}
bool Visiond::wait_trace(const std::string &text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return trace().find(text) != std::string::npos; }, timeout);
}

bool Visiond::wait_listening(std::chrono::milliseconds timeout) const {
    // The port accepts connections a moment before the routes are registered;
    // the last route registered answers a request without a Host with 401
    // once it is there (and with 404 before), touching nothing.
    HttpRequest probe;
    probe.url = base_url() + "/system/chpasswd";
    probe.host = "<none>";
    probe.timeout_ms = 2000;
    return wait_until([&] { return http_request(probe).status == 401; }, timeout,
                      std::chrono::milliseconds(50));
}

bool Visiond::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        reaped_ = true;
        return false;
    }
    return true;
}

int Visiond::wait_exit(std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return !running(); }, timeout)) return -2000;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -1000 - WTERMSIG(status_);
    return -3000;
}

void Visiond::kill_now() {
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st;
        if (waitpid(pid_, &st, 0) == pid_) status_ = st;
        reaped_ = true;
    }
}

}  // namespace testing_support
