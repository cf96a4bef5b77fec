// SPDX-License-Identifier: MIT
#include "supervisor.h"

#include "camera_source.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_layout.h"
#include "frame_printer.h"
#include "line_pacer.h"
#include "port_check.h"
#include "serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Carries signals into the main loop: on_signal writes the signal number to [1], and Board::run
// polls [0]. Both ends are non-blocking, so the handler cannot hang on a full pipe and the loop
// can read until the pipe is empty.
int signal_pipe[2] = {-1, -1};

// Does nothing but write, which is allowed in a signal handler; the real work waits for
// handle_signal. errno is put back because the interrupted code may be about to read it.
void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = write(signal_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

// The pipe is made before the handlers are set, so on_signal has a descriptor to write to from the
// first signal on.
bool install_signals(std::string *error) {
    if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = "cannot create a pipe";
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes resume by themselves; poll is not restarted and still returns
    // EINTR, which run() allows for.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) sigaction(sig, &sa, nullptr);
    // Writing to a closed standard output then fails with EPIPE instead of killing simboard, which
    // leaves time to power the board off.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Messages go to standard error because standard output carries only the JSON frames.
void say(const std::string &text) {
    std::fprintf(stderr, "simboard: %s\n", text.c_str());
    std::fflush(stderr);
}

// One powered board: the visiond process, the reading of its serial line and the state of its
// boot. run() drives everything from a single thread, so the fields need no lock. The class owns
// the capture descriptor, but the serial line stays the caller's to close.
class Board {
  public:
    Board(simboard_config_t config, serial_line_t *line, int capture_fd)
        : config_(std::move(config)), line_(line), capture_fd_(capture_fd),
          printer_(config_.root + "/userdata/model", config_.classes),
          pacer_(config_.paced ? kLineBytesPerSecond : 0) {}
    ~Board() {
        if (capture_fd_ >= 0) close(capture_fd_);
    }
    // A copy would close the same capture descriptor a second time.
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // The main loop; returns the exit status.
    int run();

  private:
    bool power_on();
    void power_cycle();
    void check_boot();
    void read_line(size_t most);
    void capture(const uint8_t *data, size_t len);
    int output_gone();
    int handle_signal(int sig);  // -1: carry on
    void announce_ready();
    std::string log_place() const {
        return config_.boot.log_path.empty() ? "its output above" : config_.boot.log_path;
    }

    // Must stay declared before printer_ and pacer_, whose initialisers read it; members are
    // initialised in the order of declaration.
    simboard_config_t config_;
    serial_line_t *line_;
    int capture_fd_;  // owned; -1: no capture
    FramePrinter printer_;
    LinePacer pacer_;
    // -1 while no visiond is running; visiond_power_off ignores it then.
    pid_t pid_ = -1;
    // booting_ lasts from power_on until the web server answers, warned_ limits the timeout
    // message to one per boot, and first_boot_ selects the long greeting.
    bool booting_ = false, warned_ = false, first_boot_ = true;
    Clock::time_point boot_started_, last_byte_;
    // Bytes were fed to the printer since its last idle finish, so a frame may still be
    // incomplete.
    bool bytes_pending_ = false;
};

// Starts visiond and restarts the boot clock. On failure pid_ stays negative, which is how
// power_cycle's caller learns of it.
bool Board::power_on() {
    std::string error;
    pid_ = visiond_power_on(config_.boot, &error);
    if (pid_ < 0) {
        say(error);
        return false;
    }
    say("visiond started (pid " + std::to_string(pid_) + ")");
    booting_ = true;
    warned_ = false;
    boot_started_ = Clock::now();
    return true;
}

// The old process group is killed before the new visiond starts, so the two do not compete for the
// port and the serial line. finish() ends a frame the cut left incomplete before bytes of the new
// boot arrive.
void Board::power_cycle() {
    say("bin/reboot asked for a power cycle: cutting visiond's power");
    visiond_power_off(pid_);
    pid_ = -1;
    printer_.finish();
    printer_.reconsider();
    power_on();
}

void Board::announce_ready() {
    std::string url = "http://127.0.0.1:" + std::to_string(config_.port) + "/admin/index.html";
    if (!first_boot_) {
        say("the board is up again (visiond pid " + std::to_string(pid_) + ")");
        return;
    }
    first_boot_ = false;
    const char *pw = std::getenv("VISIOND_DEFAULT_PASSWORD");
    // The board's own secret comes first, then a non-empty VISIOND_DEFAULT_PASSWORD, then the
    // built-in default.
    std::string password = !config_.secret.empty() ? config_.secret : pw && *pw ? pw : "845271";
    say("the board is up; point your browser at " + url);
    say("log in as user \"brenvoli\" with the default password \"" + password +
        "\" (or the one you set on the admin page)");
    const char *rtsp = std::getenv("VISIOND_RTSP_PORT");
    say(std::string("live video for a video recorder: rtsp://127.0.0.1:") + (rtsp && *rtsp ? rtsp : "8554") +
        "/live (same login)");
    say("result frames from the serial line follow on standard output; Ctrl-C powers the board off");
}

// Called on every turn of the main loop while the board boots. The timeout only prints a warning:
// probing goes on, and a late visiond is still announced.
void Board::check_boot() {
    if (!booting_) return;
    if (web_server_ready(config_.port)) {
        booting_ = false;
        announce_ready();
    } else if (!warned_ && Clock::now() - boot_started_ > std::chrono::seconds(config_.boot_timeout_s)) {
        warned_ = true;
        say("visiond has not opened port " + std::to_string(config_.port) + " after " +
            std::to_string(config_.boot_timeout_s) + " s; see " + log_place());
    }
}

// Reads at most the pacer's allowance. run() calls it only after POLLIN, so the read does not
// block.
void Board::read_line(size_t most) {
    uint8_t buf[4096];
    ssize_t n = read(line_->master, buf, std::min(most, sizeof buf));
    if (n > 0) {
        // Charges the pacer for the bytes really read, which may be fewer than it allowed.
        pacer_.took(static_cast<size_t>(n));
        capture(buf, static_cast<size_t>(n));
        printer_.feed(buf, static_cast<size_t>(n));
        last_byte_ = Clock::now();
        bytes_pending_ = true;
    }
}

// The raw bytes, as the line carried them, for uart_decode and the
// microcontroller tests. A write error stops the capture, not the board.
void Board::capture(const uint8_t *data, size_t len) {
    // write may take only part of the data, so the rest is tried again. After an error capture_fd_
    // is -1, and later calls skip the loop.
    while (capture_fd_ >= 0 && len > 0) {
        ssize_t n = write(capture_fd_, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            say(std::string("capture stopped: ") + std::strerror(errno));
            close(capture_fd_);
            capture_fd_ = -1;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Nobody reads the frames any more (simboard | head -2): the board is
// powered off and simboard ends as after Ctrl-C.
int Board::output_gone() {
    say("standard output was closed by its reader: powering the board off");
    visiond_power_off(pid_);
    pid_ = -1;
    return 0;
}

// Acts on one signal number from the pipe and returns the exit status, or -1 to go on.
int Board::handle_signal(int sig) {
    if (sig == SIGUSR1) {
        power_cycle();
        // A power cycle that could not start visiond again ends simboard with status 1.
        return pid_ > 0 ? -1 : 1;
    }
    if (sig == SIGINT || sig == SIGTERM) {
        say("powering the board off");
        visiond_power_off(pid_);
        pid_ = -1;
        printer_.finish();
        return 0;
    }
    if (sig == SIGCHLD) {
        // Processes visiond left behind are ours to reap too (subreaper).
        int visiond_status = 0;
        // False means visiond itself still runs. That is also the outcome for a SIGCHLD left in
        // the pipe by a power cycle, whose old processes power_off has already reaped.
        if (!visiond_reap_others(pid_, &visiond_status)) return -1;
        visiond_power_off(pid_);  // anything it left running goes with it
        say(std::string("visiond ended ") + (booting_ ? "during start-up" : "on its own") + " (" +
            visiond_status_text(visiond_status) + "); see " + log_place());
        pid_ = -1;
        printer_.finish();
        return 1;
    }
    return -1;
}

// Each turn waits in poll, reads the line, ends a stale frame, checks standard output, handles
// signals and probes a booting board. Paths that leave the loop power visiond off first.
int Board::run() {
    if (!power_on()) return 1;
    for (;;) {
        // The line is read only as fast as it carries bytes; standard output
        // is watched for its reader going away (a pipe reports an error).
        size_t room = pacer_.allowance(Clock::now(), 4096);
        // A booting board is probed about every 100 ms; afterwards 500 ms is enough to notice a
        // quiet line.
        int timeout = booting_ ? 100 : 500;
        // With no room the loop wakes when the pacer allows bytes again: a wait of 7 gives a
        // timeout of 8. The added millisecond keeps a wait of 0 from turning into a busy loop.
        if (room == 0) timeout = std::min<int>(timeout, static_cast<int>(pacer_.wait(Clock::now()).count()) + 1);
        struct pollfd fds[3] = {{signal_pipe[0], POLLIN, 0},
                                {line_->master, static_cast<short>(room ? POLLIN : 0), 0},
                                {STDOUT_FILENO, 0, 0}};
        int r = poll(fds, 3, timeout);
        // After EINTR the checks on r are skipped; the signal's byte is in the pipe and makes the
        // next poll return at once.
        if (r < 0 && errno != EINTR) {
            say("poll failed");
            visiond_power_off(pid_);
            return 1;
        }
        if (r > 0 && (fds[1].revents & POLLIN)) read_line(room);
        // A frame cut short stays cut short once the line has been quiet a while.
        if (bytes_pending_ && Clock::now() - last_byte_ > std::chrono::milliseconds(500)) {
            printer_.finish();
            bytes_pending_ = false;
        }
        if ((r > 0 && (fds[2].revents & POLLERR)) || printer_.output_gone()) return output_gone();
        if (r > 0 && (fds[0].revents & POLLIN)) {
            unsigned char sig;
            // Several signals may have arrived since the last turn, one byte each. The first that
            // ends the board returns, and the rest are dropped.
            while (read(signal_pipe[0], &sig, 1) == 1) {
                int status = handle_signal(sig);
                if (status >= 0) return status;
            }
        }
        check_boot();
    }
}

// --demo: the demo detector goes only onto a board without a model, so a
// user's upload survives every restart.
bool offer_demo(const simboard_config_t &config, std::string *error) {
    const std::string model_dir = config.root + "/userdata/model";
    const std::string present = board_model_present(config.root);
    if (!present.empty()) {
        say("demo not installed: the board has a model already (" + model_dir + "/" + present +
            "), which is kept; to get the demo back, clean the user data on the admin page and start again");
        return true;
    }
    bool kept_labels = false;
    if (!board_install_demo(config.models_dir, config.demo_model, config.root, &kept_labels, error)) return false;
    const std::string which = " (" + config.demo_model + " as yolov5.rknn)";
    say(kept_labels ? "demo detector installed in " + model_dir + which + " (the labels.txt there is kept)"
                    : "demo detector and labels installed in " + model_dir + which);
    return true;
}

}  // namespace

// Works on its own copy of config and fills in the secret, the environment and the log path.
// Checks that can refuse the run come before the board's files are laid out; visiond starts last,
// once the root, the demo and the serial line are ready.
int simboard_run(simboard_config_t config) {
    std::string error;
    // Orphans of visiond's shell commands come to us, so none is left unreaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // In place before visiond is started, so its SIGCHLD cannot be missed.
    if (!install_signals(&error)) {
        say(error);
        return 1;
    }
    if (!port_is_free(config.port, &error)) {
        say(error);
        return 1;
    }
    // A camera source that cannot be used would leave a board that never
    // delivers a frame: refuse before it is powered on.
    std::string scene = config.boot.env.count("VISIOND_SIM_SCENE") ? config.boot.env["VISIOND_SIM_SCENE"] : "";
    // The --scene option wins over the inherited variable, as it does when visiond's environment
    // is built.
    if (scene.empty())
        if (const char *v = std::getenv("VISIOND_SIM_SCENE")) scene = v;
    if (!scene.empty() && !sim::camera_source_open(scene, &error)) {
        say("the camera source cannot be used: " + error);
        return 1;
    }
    bool was_new = false;
    if (!board_layout(config.template_dir, config.root, &was_new, &error)) {
        say(error);
        return 1;
    }
    say("board root " + config.root + (was_new ? " (new)" : " (kept: userdata and flash as they were)"));
    if (!board_secret_prepare(config.root, was_new, &config.secret, &error)) {
        say(error);
        return 1;
    }
    if (!config.secret.empty())
        say("board label: reset code / default password: " + config.secret + " (kept in " + config.root +
            "/board-secret)");
    else
        say("this board root has no secret (made before boards had one): the default password is the same on "
            "every such board and erase needs no reset code; a new --root gets one");
    if (config.demo && !offer_demo(config, &error)) {
        say(error);
        return 1;
    }

    // Owned by this function until Board takes it over, so a serial line that fails to open must
    // close it here.
    int capture_fd = -1;
    if (!config.capture_path.empty()) {
        capture_fd = open(config.capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (capture_fd < 0) {
            say("cannot write the capture " + config.capture_path + ": " + std::strerror(errno));
            return 1;
        }
        say("raw bytes of the serial line go to " + config.capture_path);
    }
    if (!config.paced) say("the serial line is not paced (faster than 115200 baud)");

    serial_line_t line;
    if (!serial_line_open(config.root + "/dev/ttyS3", &line, &error)) {
        say(error);
        if (capture_fd >= 0) close(capture_fd);
        return 1;
    }
    say("serial line " + line.slave_path + " linked as " + line.link_path);

    std::string port = std::to_string(config.port);
    // Entries in boot.env replace variables of the same name that simboard inherited, so visiond
    // sees these values.
    config.boot.env["VISIOND_ROOT"] = config.root;
    config.boot.env["VISIOND_HTTP_PORT"] = port;
    config.boot.env["VISIOND_LINK_ADDRESS"] = "127.0.0.1:" + port;
    // The process that takes SIGUSR1 as the request for a power cycle.
    config.boot.env["SIMBOARD_PID"] = std::to_string(getpid());
    config.boot.log_path = config.verbose ? "" : config.root + "/visiond.log";
    // A fresh log for this session; power cycles append to it.
    if (!config.verbose) {
        if (FILE *f = std::fopen(config.boot.log_path.c_str(), "w")) std::fclose(f);
        say("visiond's output goes to " + config.boot.log_path);
    }

    // The temporary Board is destroyed at the end of this statement, so the capture file is closed
    // before the serial line.
    int status = Board(config, &line, capture_fd).run();
    serial_line_close(&line);
    return status;
}
