// SPDX-License-Identifier: MIT
#include "simboard_process.h"

#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "board_root.h"
#include "visiond_process.h"
#include "wait.h"

namespace testing_support {

namespace {

// Runs simboard as a child process and learns its state from the files it writes. The constructor
// only settles folders and ports; start() spawns the program, and the wait and query methods then
// reread its captured output or visiond.log on each call. running() is where an ended child is
// reaped, and signal(), wait_exit() and the destructor rely on the reaped_ flag it sets. The
// destructor kills what still runs, gives back the ports picked here, checks the logs for
// sanitizer reports and then removes the folders.
std::string make_temp_dir(const char *name) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
    return templ;
}

std::string quote(const std::string &s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string Simboard::secret() const {
    std::string text = read_whole_file(root_ + "/board-secret");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Signal 0 delivers nothing and only checks for existence; the negative id addresses the whole
// group. Other errors, such as EPERM, mean that processes are still there, so only ESRCH counts as
// gone.
bool process_group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

Simboard::Simboard(std::vector<std::string> args, std::map<std::string, std::string> env, std::string root, int port)
    : args_(std::move(args)), env_(std::move(env)), root_(std::move(root)), port_(port) {
    capture_dir_ = make_temp_dir("simboard-run");
    if (root_.empty()) {
        root_ = make_temp_dir("simboard-root");
        own_root_ = true;
    }
    if (port_ == 0) {
        port_ = free_port();
        owns_port_ = true;
    }
    // Boards side by side: each its own RTSP and discovery port.
    for (const char *name : {"VISIOND_RTSP_PORT", "VISIOND_DISCOVERY_PORT"}) {
        // A port the test chose itself is kept, and is not released by the destructor.
        if (env_.count(name)) continue;
        const int p = free_port();
        env_[name] = std::to_string(p);
        extra_ports_.push_back(p);
    }
    out_path_ = capture_dir_ + "/out";
    err_path_ = capture_dir_ + "/err";
}

Simboard::~Simboard() {
    // Once reaped, the pid may belong to another process, so it must be neither signalled nor
    // waited for again.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);  // its visiond goes with it
        int st;
        waitpid(pid_, &st, 0);
    }
    if (owns_port_) release_port(port_);
    for (int p : extra_ports_) release_port(p);
    // A sanitizer report from either program fails the test that ran it.
    std::string logs = err() + visiond_log();
    // The logs were read above, before the folders that hold them are removed below.
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
        if (logs.find(mark) != std::string::npos) ADD_FAILURE() << "sanitizer report: " << mark << "\n" << logs;
    }
    // Any value, even an empty one, keeps the folders for a look after the run.
    if (std::getenv("VISIOND_TEST_KEEP")) return;
    run_shell("rm -rf " + quote(capture_dir_));
    if (own_root_) run_shell("rm -rf " + quote(root_));
}

void Simboard::start() {
    SpawnOptions launch;
    launch.argv = {std::string(VISIOND_BUILD_DIR) + "/tools/simboard/simboard", "--root", root_, "--port",
                 std::to_string(port_), "--visiond", VISIOND_BIN};
    launch.argv.insert(launch.argv.end(), args_.begin(), args_.end());
    // The emplace below adds its entry only when the key is absent, so a model set by the test
    // wins.
    launch.env = env_;
    // The simulated demo detector, whose boxes the tests know exactly, unless
    // a test asks for the trained one.
    launch.env.emplace("SIMBOARD_DEMO_MODEL", "sim");
    launch.out_path = out_path_;
    launch.err_path = err_path_;
    // Returns as soon as the child is forked; wait_up() tells when the board can be used. spawn()
    // truncates both output files, so after a second start() they hold only the new run.
    pid_ = spawn(launch);
    reaped_ = false;
}

std::string Simboard::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Simboard::link_address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Simboard::out() const { return read_whole_file(out_path_); }
std::string Simboard::err() const { return read_whole_file(err_path_); }
std::string Simboard::visiond_log() const { return read_whole_file(root_ + "/visiond.log"); }

std::vector<std::string> Simboard::out_lines() const {
    std::vector<std::string> lines;
    std::stringstream ss(out());
    // getline sets eof when it meets the end before a newline: from "a\nb" only "a" is returned.
    std::string line;
    // Only whole lines: the last one may still be being written.
    while (std::getline(ss, line))
        if (!ss.eof()) lines.push_back(line);
    return lines;
}

bool Simboard::wait_err(const std::string &text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

// Counts the messages in the whole error output, so n = 2 needs two of them since start(), not one
// more since the last call. An end of visiond stops the wait early and gives false, even when the
// count was reached.
bool Simboard::wait_up(int n, std::chrono::milliseconds timeout) const {
    bool ended = false;
    bool up = wait_until(
        [&] {
            std::string e = err();
            // simboard powers off for good when visiond ends by itself: no
            // point in waiting for the rest of the timeout.
            ended = e.find("visiond ended") != std::string::npos;
            int count = 0;
            for (size_t at = 0; (at = e.find("the board is up", at)) != std::string::npos; at++) count++;
            return count >= n || ended;
        },
        timeout);
    return up && !ended;
}

std::vector<pid_t> Simboard::visiond_pids() const {
    std::vector<pid_t> pids;
    std::string e = err();
    std::regex started("visiond started \\(pid ([0-9]+)\\)");
    // Group 1 holds the digits: "visiond started (pid 412)" gives 412.
    for (auto it = std::sregex_iterator(e.begin(), e.end(), started); it != std::sregex_iterator(); ++it)
        pids.push_back(static_cast<pid_t>(std::atoi((*it)[1].str().c_str())));
    return pids;
}

bool Simboard::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st;
    // A child's status can be collected only once, so it is stored here for wait_exit(), and
    // reaped_ keeps later calls from asking again.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        reaped_ = true;
        return false;
    }
    return true;
}

void Simboard::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Simboard::wait_exit(std::chrono::milliseconds timeout) {
    // The ranges keep the outcomes apart: exit status 3 gives 3, death by SIGKILL (9) gives -1009,
    // and a time-out gives -2000 with the child still running.
    if (!wait_until([&] { return !running(); }, timeout)) return -2000;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -1000 - WTERMSIG(status_);
    return -3000;
}

}  // namespace testing_support
