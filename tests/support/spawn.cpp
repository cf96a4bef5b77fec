// SPDX-License-Identifier: MIT
#include "spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Forks and execs a program with a filtered environment and its output sent to files.
// child_environment() copies the caller's variables less those that would steer the programs under
// test, then adds the test's own; spawn() turns the result into the pointer arrays execve() wants
// and returns without waiting for the child.
extern char **environ;

namespace testing_support {

namespace {

std::vector<std::string> child_environment(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // rfind with position 0 is a prefix test. VISIOND_TEST_SLOWDOWN is the one VISIOND_ name
        // passed on from the caller.
        if (key.rfind("VISIOND_", 0) == 0 && key != "VISIOND_TEST_SLOWDOWN") continue;
        if (key == "SIMBOARD_PID") continue;
        envs.push_back(kv);
    }
    for (auto &kv : extra) {
        if (kv.second != "<unset>") envs.push_back(kv.first + "=" + kv.second);
    }
    return envs;
}

}  // namespace

pid_t spawn(const SpawnOptions &options) {
    std::vector<std::string> envs = child_environment(options.env);
    std::vector<std::string> args = options.argv;
    std::vector<char *> envp, argv;
    // The pointers lead into envs and args, so neither may change from here to execve().
    for (auto &s : envs) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int o = open(options.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(options.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (options.own_process_group) {
            // Done before execve(), so whatever the program starts is born into the group, whose
            // id is the child's pid.
            setpgid(0, 0);
            // The test command ends the groups a stopped test left behind,
            // and only those: it reads them from this log.
            if (const char *log = getenv("VISIOND_TEST_SPAWN_LOG")) {
                // O_APPEND lets several children add their lines without overwriting each other.
                int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    char line[32];
                    int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
                    if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
                    close(fd);
                }
            }
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve() fails. _exit() skips the exit handlers and the unflushed
        // stdio buffers copied from the parent.
        _exit(127);
    }
    return pid;
}

}  // namespace testing_support
