// SPDX-License-Identifier: MIT
// Ports for the tests' servers: suites run side by side with many tests at
// once, so two test processes must never be handed the same port, and a
// board counts as up only when its own process answers on its port.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "board_root.h"
#include "pty.h"
#include "visiond_process.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Children that each take many ports and hold them until all have taken
// theirs, as side-by-side tests hold ports until their servers bind.
TEST(TestPorts, ProcessesSideBySideNeverGetTheSamePort) {
    constexpr int kChildren = 8, kPorts = 200;
    int results[2], hold[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(results[0]);
            close(hold[1]);
            for (int i = 0; i < kPorts; ++i) {
                int port = free_port();
                if (write(results[1], &port, sizeof port) != sizeof port) _exit(2);
            }
            char c;
            (void)!read(hold[0], &c, 1);  // until the parent has read everything
            _exit(0);
        }
        children.push_back(pid);
    }
    close(results[1]);
    close(hold[0]);
    std::multiset<int> ports;
    int port;
    while (ports.size() < static_cast<size_t>(kChildren * kPorts) && read(results[0], &port, sizeof port) == sizeof port)
        ports.insert(port);
    close(hold[1]);
    for (pid_t pid : children) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    close(results[0]);
    ASSERT_EQ(ports.size(), static_cast<size_t>(kChildren * kPorts));
    for (int p : std::set<int>(ports.begin(), ports.end())) EXPECT_EQ(ports.count(p), 1u) << "port " << p;

    // Given back, the ports are free for the next tests.
    int again = free_port();
    release_port(again);
    EXPECT_NE(again, 0);
}

// A second service started on a port where another already serves does not
// count as listening, though the port answers.
TEST(TestPorts, AnotherServiceOnThePortIsNotListening) {
    BoardRoot first_root, second_root;
    Pty first_pty, second_pty;
    first_pty.link_as(first_root.path("dev/ttyS3"));
    second_pty.link_as(second_root.path("dev/ttyS3"));
    Visiond first(first_root.dir());
    first.start();
    ASSERT_TRUE(first.wait_listening(30s)) << first.err();

    Visiond second(second_root.dir(), {}, {{"VISIOND_HTTP_PORT", std::to_string(first.port())}});
    second.start();
    ASSERT_TRUE(second.wait_err("web server start fail!", 30s)) << second.err();
    EXPECT_FALSE(second.wait_listening(3s));
    EXPECT_TRUE(first.wait_listening(3s));
}

}  // namespace
