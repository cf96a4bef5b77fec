// SPDX-License-Identifier: MIT
// The simulated board's serial side: --capture keeps the raw bytes that
// simboard decoded (uart_decode on the file prints the same lines), the line
// carries no more than 115200 baud 8N1 allows while every frame stays whole,
// and simboard ends, with the board powered off, when the reader of its
// standard output goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_root.h"
#include "simboard_process.h"
#include "spawn.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

const milliseconds kBoot(30000);
const std::string kUartDecode = std::string(VISIOND_BUILD_DIR) + "/tools/uart/uart_decode";
const std::string kSimboard = std::string(VISIOND_BUILD_DIR) + "/tools/simboard/simboard";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
}

std::string run_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A classifier of `classes` classes on a board root of the test's own.
void install_classifier(const BoardRoot &root, int classes) {
    root.write_file("userdata/model/mobilenet.rknn",
                    json{{"sim_model", "classifier"},
                         {"input", {{"width", 224}, {"height", 224}, {"channels", 3}, {"width_stride", 224}}},
                         {"classes", classes},
                         {"quant", {{"zp", 0}, {"scale", 0.0625}}},
                         {"c2", 16}}
                        .dump());
    std::string labels;
    for (int i = 0; i < classes; i++) labels += "class" + std::to_string(i) + "\n";
    root.write_file("userdata/model/labels.txt", labels);
}

TEST(SimboardSerial, CaptureHoldsTheBytesThatWereDecoded) {
    char templ[] = "/tmp/simboard-capture-XXXXXX";
    std::string dir = mkdtemp(templ);
    std::string capture = dir + "/line.bin";
    {
        Simboard board({"--demo", "--fps", "15", "--capture", capture});
        board.start();
        ASSERT_TRUE(board.wait_up(1, kBoot)) << board.err() << board.visiond_log();
        EXPECT_TRUE(board.wait_err("raw bytes of the serial line go to " + capture, milliseconds(1000)));
        ASSERT_TRUE(wait_until([&] { return board.out_lines().size() >= 6; }, milliseconds(30000))) << board.out();
        board.signal(SIGINT);
        ASSERT_EQ(board.wait_exit(milliseconds(20000)), 0) << board.err();
        // simboard printed every frame it read (a frame cut by the power-off
        // as "truncated"); uart_decode on the capture says exactly the same.
        std::vector<std::string> printed = lines_of(board.out());
        std::vector<std::string> decoded = lines_of(run_output(kUartDecode + " '" + capture + "'"));
        EXPECT_EQ(decoded, printed);
        EXPECT_GE(decoded.size(), 6u);
    }
    // A capture that cannot be written is refused before the board starts.
    Simboard bad({"--capture", dir + "/missing/line.bin"});
    bad.start();
    EXPECT_EQ(bad.wait_exit(milliseconds(20000)), 1) << bad.err();
    EXPECT_NE(bad.err().find("cannot write the capture " + dir + "/missing/line.bin"), std::string::npos) << bad.err();
    EXPECT_TRUE(bad.visiond_pids().empty());
    run_shell("rm -rf '" + dir + "'");
}

TEST(SimboardSerial, AThousandClassClassifierIsHeldToTheLineRate) {
    // 1004 bytes a frame at 15 fps need 15 060 bytes a second; the line
    // carries 11 520. Whatever the machine's speed, the frames may come no
    // faster than that, and each one is whole.
    BoardRoot root;
    install_classifier(root, 1000);
    Simboard board({"--start", "--fps", "15"}, {}, root.dir());
    board.start();
    ASSERT_TRUE(board.wait_up(1, kBoot)) << board.err() << board.visiond_log();
    // The window runs from frame `first` to frame `last`. Its length is
    // measured from before the last look that still saw fewer than `first`
    // frames to after the first look that saw `last`: never shorter than
    // the true one, so a busy machine cannot make the line look too fast.
    using Clock = std::chrono::steady_clock;
    // Counted from what the line has carried by now (frames may flow
    // before the web port opens, as --start runs the program at once).
    const size_t first = board.out_lines().size() + 10, last = first + 60;
    Clock::time_point before_first{}, after_last{};
    ASSERT_TRUE(wait_until(
        [&] {
            Clock::time_point before = Clock::now();
            size_t n = board.out_lines().size();
            if (n < first) before_first = before;
            if (n < last) return false;
            after_last = Clock::now();
            return true;
        },
        milliseconds(120000), milliseconds(5)))
        << board.out_lines().size() << " frames\n" << board.visiond_log().substr(0, 2000);
    ASSERT_NE(before_first, Clock::time_point{}) << "the window began before the first look";
    double seconds = std::chrono::duration<double>(after_last - before_first).count();
    double bytes_per_second = static_cast<double>((last - first) * 1004) / seconds;
    // Unpaced, the frames would come at the camera's 15 fps: 15 060 bytes a second.
    EXPECT_LT(bytes_per_second, 11520 * 1.1) << (last - first) << " frames in at least " << seconds << " s";
    std::vector<std::string> lines = board.out_lines();
    for (const std::string &line : lines) {
        json frame = json::parse(line, nullptr, false);
        ASSERT_TRUE(frame.is_object()) << line.substr(0, 200);
        ASSERT_EQ(frame["type"], "scores") << line.substr(0, 200);
        ASSERT_EQ(frame["count"], 1000);
        ASSERT_EQ(frame["scores"].size(), 1000u);
    }
}

TEST(SimboardSerial, EndsWhenTheReaderOfItsOutputGoes) {
    // As a user types it: simboard --demo | head -2.
    char templ[] = "/tmp/simboard-head-XXXXXX";
    std::string dir = mkdtemp(templ);
    SpawnOptions launch;
    launch.argv = {"/bin/sh", "-c",
                   "SIMBOARD_DEMO_MODEL=sim '" + kSimboard + "' --root '" + dir + "/root' --port " + std::to_string(free_port()) +
                       " --visiond '" + VISIOND_BIN + "' --demo --fps 15 2>'" + dir + "/err' | head -2"};
    launch.out_path = dir + "/out";
    launch.err_path = dir + "/sh-err";
    launch.own_process_group = true;
    pid_t sh = spawn(launch);
    int status = -1;
    bool ended = wait_until([&] { return waitpid(sh, &status, WNOHANG) == sh; }, milliseconds(60000));
    if (!ended) {
        ::kill(-sh, SIGKILL);
        waitpid(sh, &status, 0);
    }
    std::string err = read_whole_file(dir + "/err");
    ASSERT_TRUE(ended) << "the pipeline did not end\n" << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> out = lines_of(read_whole_file(dir + "/out"));
    ASSERT_EQ(out.size(), 2u) << err;
    for (const std::string &line : out) EXPECT_EQ(json::parse(line, nullptr, false)["type"], "detections") << line;
    EXPECT_NE(err.find("standard output was closed by its reader: powering the board off"), std::string::npos) << err;
    // Nothing is left: not simboard (the shell waited for it), not visiond
    // nor anything of its process group.
    size_t at = err.find("visiond started (pid ");
    ASSERT_NE(at, std::string::npos) << err;
    pid_t visiond = static_cast<pid_t>(std::atoi(err.c_str() + at + 21));
    EXPECT_TRUE(wait_until([&] { return process_group_gone(visiond); }, milliseconds(10000)));
    EXPECT_TRUE(process_group_gone(sh));
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
