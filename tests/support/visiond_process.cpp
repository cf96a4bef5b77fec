// SPDX-License-Identifier: MIT
#include "visiond_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

namespace {

// Ports handed out by this process, each with the open lock file that claims
// it (see free_port).
std::mutex claims_mtx;
std::map<int, int> claims;

std::string claims_dir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/visiond-test-ports";
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    return dir;
}

// Claims a port for this process with a lock on a file named after it, held
// until release_port or the end of the process. Another test process that
// picks the same port before this one's server has bound it sees the lock
// and picks again; so does this process itself, since a second open of the
// file is locked out too.
bool claim_port(int port) {
    static const std::string dir = claims_dir();
    const std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(claims_mtx);
    claims[port] = fd;
    return true;
}

bool bindable(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return free;
}

}  // namespace

// A port that is free now, picked at random below the kernel's ephemeral
// range (32768 and up by default): the tests' own client connections take
// their local ports from that range, so they can never land on a port handed
// out here before its server binds it. Suites run side by side, each with
// many tests at once, so a port is also claimed across processes until its
// user releases it: two tests never get the same port, even when neither
// server has bound it yet.
int free_port() {
    static std::mt19937 pick(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::mutex pick_mtx;
    for (int attempt = 0; attempt < 5000; ++attempt) {
        int port;
        {
            std::lock_guard<std::mutex> lock(pick_mtx);
            port = std::uniform_int_distribution<int>(20000, 32767)(pick);
        }
        if (!claim_port(port)) continue;
        if (bindable(port)) return port;
        release_port(port);
    }
    throw std::runtime_error("no free port");
}

void release_port(int port) {
    std::lock_guard<std::mutex> lock(claims_mtx);
    auto it = claims.find(port);
    if (it == claims.end()) return;
    ::close(it->second);  // drops the lock
    claims.erase(it);
}

Visiond::Visiond(const std::string &board_dir, std::vector<std::string> args,
                 std::map<std::string, std::string> env)
    : board_dir_(board_dir), args_(std::move(args)), env_(std::move(env)) {
    out_path_ = board_dir_ + "/.visiond.out";
    err_path_ = board_dir_ + "/.visiond.err";
    trace_path_ = board_dir_ + "/.visiond.trace";
    if (!env_.count("VISIOND_HTTP_PORT")) {
        env_["VISIOND_HTTP_PORT"] = std::to_string(free_port());
        owns_port_ = true;
    }
    port_ = std::atoi(env_["VISIOND_HTTP_PORT"].c_str());
    // Boards side by side: each its own RTSP and discovery port.
    if (!env_.count("VISIOND_RTSP_PORT")) {
        env_["VISIOND_RTSP_PORT"] = std::to_string(free_port());
        owns_rtsp_port_ = true;
    }
    rtsp_port_ = std::atoi(env_["VISIOND_RTSP_PORT"].c_str());
    if (!env_.count("VISIOND_DISCOVERY_PORT")) {
        env_["VISIOND_DISCOVERY_PORT"] = std::to_string(free_port());
        owns_discovery_port_ = true;
    }
    discovery_port_ = std::atoi(env_["VISIOND_DISCOVERY_PORT"].c_str());
    if (!env_.count("VISIOND_ROOT")) env_["VISIOND_ROOT"] = board_dir_;
    if (!env_.count("VISIOND_SIM_TRACE")) env_["VISIOND_SIM_TRACE"] = trace_path_;
    if (!env_.count("VISIOND_SIM_FPS")) env_["VISIOND_SIM_FPS"] = "15";
}

Visiond::~Visiond() {
    kill_now();
    if (owns_port_) release_port(port_);
    if (owns_rtsp_port_) release_port(rtsp_port_);
    if (owns_discovery_port_) release_port(discovery_port_);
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

namespace {

// The inode of the socket listening on 127.0.0.1:port, from /proc/net/tcp;
// 0 when none listens.
unsigned long listening_inode(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
        if (local == want && state == "0A") return inode;
    }
    return 0;
}

// True when process pid holds the socket that listens on the port.
bool holds_listener(pid_t pid, int port) {
    const unsigned long inode = listening_inode(port);
    if (inode == 0) return false;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        char link[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

bool Visiond::wait_listening(std::chrono::milliseconds timeout) const {
    // The port accepts connections a moment before the routes are registered;
    // the last route registered answers a request without a Host with 401
    // once it is there (and with 404 before), touching nothing. The listener
    // must be this process's own: an answer from another server on the port
    // would pass the probe.
    HttpRequest probe;
    probe.url = base_url() + "/system/chpasswd";
    probe.host = "<none>";
    probe.timeout_ms = 2000;
    return wait_until([&] { return holds_listener(pid_, port_) && http_request(probe).status == 401; }, timeout,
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
