// SPDX-License-Identifier: MIT
#include "visiond_power.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

std::vector<std::string> environment(const std::map<std::string, std::string> &overrides) {
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        if (!overrides.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto &kv : overrides) envs.push_back(kv.first + "=" + kv.second);
    return envs;
}

// In the child, before exec: its own group, output to the log, default signals.
void prepare_child(pid_t parent, const std::string &log_path) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the board goes when its supervisor goes
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    if (!log_path.empty()) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
    }
}

bool group_gone(pid_t pgid) { return kill(-pgid, 0) != 0 && errno == ESRCH; }

}  // namespace

pid_t visiond_power_on(const visiond_boot_t &boot, std::string *error) {
    std::vector<std::string> envs = environment(boot.env);
    std::vector<char *> envp, argv;
    for (auto &s : envs) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string bin = boot.binary, arg = boot.argument;
    argv.push_back(&bin[0]);
    if (!arg.empty()) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork failed: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        prepare_child(parent, boot.log_path);
        execve(argv[0], argv.data(), envp.data());
        dprintf(2, "simboard: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);  // also from here, so the group exists before any kill
    return pid;
}

void visiond_power_off(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // Reap visiond and whatever of its group came to us (we are their
    // subreaper) until the whole group is gone; a few seconds at most.
    for (int i = 0; i < 500; i++) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (group_gone(pid)) return;
        usleep(10000);
    }
}

bool visiond_reap_others(pid_t visiond, int *status) {
    for (;;) {
        siginfo_t info{};
        // WNOWAIT: look at an ended child without reaping it.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
        if (info.si_pid == visiond) {
            *status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status);
            return true;
        }
        waitpid(info.si_pid, nullptr, 0);
    }
}

std::string visiond_status_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
                                    strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}
