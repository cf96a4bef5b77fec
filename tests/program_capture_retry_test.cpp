// SPDX-License-Identifier: MIT
// A camera whose every capture fails, in the real visiond binary on the
// simulated board: the program keeps retrying without spinning, the log
// shows the failure once and then a count at most once a second, and the
// program can still be stopped. The CPU share the process takes meanwhile is
// printed as a measurement, not checked.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board_root.h"
#include "http_client.h"
#include "pty.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string source_file(const std::string &rel) { return read_whole_file(std::string(VISIOND_SOURCE_DIR) + "/" + rel); }

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(CaptureRetry, FailingCameraIsRetriedCalmlyAndLoggedAsCounts) {
    BoardRoot root;
    Pty pty;
    pty.link_as(root.path("dev/ttyS3"));
    root.write_file("userdata/model/yolov5.rknn", source_file("board/models/yolov5.rknn"));
    root.write_file("userdata/model/labels.txt", source_file("board/models/labels.txt"));
    Visiond visiond(root.dir(), {"1"}, {{"VISIOND_SIM_FAULTS", "RK_MPI_VI_GetChnFrame=0xA000800E"}});
    const auto started = std::chrono::steady_clock::now();
    visiond.start();
    ASSERT_TRUE(visiond.wait_listening(60s)) << visiond.err();
    ASSERT_TRUE(visiond.wait_err("RK_MPI_VI_GetChnFrame timeout a000800e", 60s)) << visiond.err();

    // A window of a few seconds while every capture fails.
    const double cpu_from = cpu_seconds(visiond.pid());
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu_used = cpu_seconds(visiond.pid()) - cpu_from;
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const std::string log = visiond.err();
    const std::string trace = visiond.trace();
    const double running_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const size_t lines = count_of(log, "RK_MPI_VI_GetChnFrame timeout a000800e");
    const size_t count_lines = count_of(log, "RK_MPI_VI_GetChnFrame timeout a000800e repeated ");
    const size_t captures = count_of(trace, "RK_MPI_VI_GetChnFrame 0 1 -> 0xa000800e");
    std::printf("capture failing: visiond took %.1f%% of a core over %.1f s; %zu log lines and %zu failed captures "
                "in %.1f s of running\n",
                100.0 * cpu_used / window_s, window_s, lines, captures, running_s);
    RecordProperty("cpu_percent_while_failing", static_cast<int>(100.0 * cpu_used / window_s));

    EXPECT_EQ(lines - count_lines, 1u) << "the failure itself is logged once";
    EXPECT_GE(count_lines, 1u) << "no count of the repeats in " << window_s << " s";
    EXPECT_LE(count_lines, static_cast<size_t>(running_s) + 1) << "more than one count line a second";
    EXPECT_GE(captures, 2u) << "the capture is not retried";
    EXPECT_LE(captures, static_cast<size_t>(running_s * 100) + 1) << "retries closer together than 10 ms";

    // Still the running program, and it stops on request.
    HttpRequest r;
    r.url = visiond.base_url() + "/program/status";
    r.host = visiond.link_address();
    r.user = "brenvoli";
    r.password = "845271";
    EXPECT_EQ(http_request(r).body, "1");
    r.url = visiond.base_url() + "/program/stop";
    EXPECT_EQ(http_request(r).body, "0");
    r.url = visiond.base_url() + "/program/status";
    EXPECT_EQ(http_request(r).body, "0");
}

}  // namespace
