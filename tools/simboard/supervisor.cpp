#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_layout.h"
#include "frame_printer.h"
#include "port_check.h"
#include "serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = write(signal_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

bool install_signals(std::string *error) {
    if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = "cannot create a pipe";
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void say(const std::string &text) {
    std::fprintf(stderr, "simboard: %s\n", text.c_str());
    std::fflush(stderr);
}

class Board {
  public:
    Board(simboard_config_t config, serial_line_t *line)
        : config_(std::move(config)), line_(line),
          printer_(config_.root + "/userdata/model", config_.classes) {}

    // The main loop; returns the exit status.
    int run();

  private:
    bool power_on();
    void power_cycle();
    void check_boot();
    void read_line();
    int handle_signal(int sig);  // -1: carry on
    void announce_ready();
    std::string log_place() const {
        return config_.boot.log_path.empty() ? "its output above" : config_.boot.log_path;
    }

    simboard_config_t config_;
    serial_line_t *line_;
    FramePrinter printer_;
    pid_t pid_ = -1;
    bool booting_ = false, warned_ = false, first_boot_ = true;
    Clock::time_point boot_started_, last_byte_;
    bool bytes_pending_ = false;
};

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
    std::string password = pw && *pw ? pw : "845271";
    say("the board is up; point your browser at " + url);
    say("log in as user \"brenvoli\" with the default password \"" + password +
        "\" (or the one you set on the admin page)");
    say("result frames from the serial line follow on standard output; Ctrl-C powers the board off");
}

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

void Board::read_line() {
    uint8_t buf[4096];
    ssize_t n = read(line_->master, buf, sizeof buf);
    if (n > 0) {
        printer_.feed(buf, static_cast<size_t>(n));
        last_byte_ = Clock::now();
        bytes_pending_ = true;
    }
}

int Board::handle_signal(int sig) {
    if (sig == SIGUSR1) {
        power_cycle();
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
        int status = 0, visiond_status = 0;
        bool visiond_ended = false;
        for (pid_t p; (p = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (p == pid_) {
                visiond_ended = true;
                visiond_status = status;
            }
        }
        if (!visiond_ended) return -1;
        visiond_power_off(pid_);  // anything it left running goes with it
        say(std::string("visiond ended ") + (booting_ ? "during start-up" : "on its own") + " (" +
            visiond_status_text(visiond_status) + "); see " + log_place());
        pid_ = -1;
        printer_.finish();
        return 1;
    }
    return -1;
}

int Board::run() {
    if (!power_on()) return 1;
    for (;;) {
        struct pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {line_->master, POLLIN, 0}};
        int r = poll(fds, 2, booting_ ? 100 : 500);
        if (r < 0 && errno != EINTR) {
            say("poll failed");
            visiond_power_off(pid_);
            return 1;
        }
        if (r > 0 && (fds[1].revents & POLLIN)) read_line();
        // A frame cut short stays cut short once the line has been quiet a while.
        if (bytes_pending_ && Clock::now() - last_byte_ > std::chrono::milliseconds(500)) {
            printer_.finish();
            bytes_pending_ = false;
        }
        if (r > 0 && (fds[0].revents & POLLIN)) {
            unsigned char sig;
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
    if (!board_install_demo(config.models_dir, config.root, &kept_labels, error)) return false;
    say(kept_labels ? "demo detector installed in " + model_dir + " (the labels.txt there is kept)"
                    : "demo detector and labels installed in " + model_dir);
    return true;
}

}  // namespace

int simboard_run(simboard_config_t config) {
    std::string error;
    // Orphans of visiond's shell commands come to us, so none is left unreaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!install_signals(&error)) {
        say(error);
        return 1;
    }
    if (!port_is_free(config.port, &error)) {
        say(error);
        return 1;
    }
    bool was_new = false;
    if (!board_layout(config.template_dir, config.root, &was_new, &error)) {
        say(error);
        return 1;
    }
    say("board root " + config.root + (was_new ? " (new)" : " (kept: userdata and flash as they were)"));
    if (config.demo && !offer_demo(config, &error)) {
        say(error);
        return 1;
    }

    serial_line_t line;
    if (!serial_line_open(config.root + "/dev/ttyS3", &line, &error)) {
        say(error);
        return 1;
    }
    say("serial line " + line.slave_path + " linked as " + line.link_path);

    std::string port = std::to_string(config.port);
    config.boot.env["VISIOND_ROOT"] = config.root;
    config.boot.env["VISIOND_HTTP_PORT"] = port;
    config.boot.env["VISIOND_LINK_ADDRESS"] = "127.0.0.1:" + port;
    config.boot.env["SIMBOARD_PID"] = std::to_string(getpid());
    config.boot.log_path = config.verbose ? "" : config.root + "/visiond.log";
    // A fresh log for this session; power cycles append to it.
    if (!config.verbose) {
        if (FILE *f = std::fopen(config.boot.log_path.c_str(), "w")) std::fclose(f);
        say("visiond's output goes to " + config.boot.log_path);
    }

    int status = Board(config, &line).run();
    serial_line_close(&line);
    return status;
}
