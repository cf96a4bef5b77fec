// SPDX-License-Identifier: MIT
// The simulated board's power: a reboot from the admin routes power-cycles
// visiond (new process, old process group gone, userdata kept, the program
// started again only when it was started with "1"); simboard keeps userdata
// and flash across its own restarts, refuses a port that is taken, reports a
// service that dies at start, and leaves no process behind on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "board_root.h"
#include "http_client.h"
#include "simboard_process.h"
#include "wait.h"

using namespace testing_support;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

const milliseconds kBoot(30000);

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A guarded route, as the admin page calls it (right Host, Digest login).
HttpResponse admin(const Simboard &b, const std::string &path, const std::string &body = "",
                   const std::string &method = "GET") {
    HttpRequest r;
    r.url = b.base_url() + path;
    r.host = b.link_address();
    r.user = "brenvoli";
    r.password = b.secret();
    r.method = method;
    r.body = body;
    return http_request(r);
}

std::string api_json(const Simboard &b) {
    HttpRequest r;
    r.url = b.base_url() + "/api/json";
    return http_request(r).body;
}

// A result document with detections in it (the default scene always has some).
bool has_detections(const std::string &text) {
    json doc = json::parse(text, nullptr, false);
    return doc.is_array() && !doc.empty() && doc[0].is_array();
}

void upload(const Simboard &b, const std::string &name, const std::string &content) {
    HttpResponse r = admin(b, "/upload/model?name=" + name + "&offset=0", content, "POST");
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body, "0");
}

// Asks for a reboot and waits for the board to be up for the n-th time.
void reboot(const Simboard &b, int n) {
    HttpRequest r;
    r.url = b.base_url() + "/system/reboot";
    r.host = b.link_address();
    r.user = "brenvoli";
    r.password = b.secret();
    r.timeout_ms = 5000;
    http_request(r);  // the board goes down at once: usually no reply
    ASSERT_TRUE(b.wait_up(n, kBoot)) << b.err();
}

TEST(SimboardPower, RebootKeepsTheUploadedModelAndDoesNotStartTheProgramUnasked) {
    Simboard board({"--fps", "15"});
    board.start();
    ASSERT_TRUE(board.wait_up(1, kBoot)) << board.err() << board.visiond_log();
    std::string model = read_file(std::string(VISIOND_SOURCE_DIR) + "/board/models/yolov5.rknn");
    ASSERT_FALSE(model.empty());
    upload(board, "yolov5.rknn", model);
    upload(board, "labels.txt", "red\ngreen\nblue\nyellow\nmagenta\ncyan\n");
    EXPECT_EQ(admin(board, "/program/start").body, "0");
    EXPECT_TRUE(wait_until([&] { return has_detections(api_json(board)); }, milliseconds(20000)));

    reboot(board, 2);
    EXPECT_NE(board.err().find("bin/reboot asked for a power cycle"), std::string::npos) << board.err();
    std::vector<pid_t> pids = board.visiond_pids();
    ASSERT_EQ(pids.size(), 2u) << board.err();
    EXPECT_NE(pids[0], pids[1]);
    // The old visiond and everything of its process group (bin/reboot's
    // shell too) went with the power cut.
    EXPECT_TRUE(wait_until([&] { return process_group_gone(pids[0]); }, milliseconds(10000)));
    EXPECT_EQ(read_file(board.root() + "/userdata/model/yolov5.rknn"), model);

    // visiond was started without "1": the program waits to be asked.
    EXPECT_EQ(admin(board, "/program/status").body, "0");
    EXPECT_EQ(api_json(board), "-1");
    EXPECT_EQ(admin(board, "/program/start").body, "0");
    EXPECT_TRUE(wait_until([&] { return has_detections(api_json(board)); }, milliseconds(20000)))
        << api_json(board);
}

TEST(SimboardPower, RebootStartsTheProgramAgainWhenStartedWithOne) {
    Simboard board({"--demo", "--fps", "15"});
    board.start();
    ASSERT_TRUE(board.wait_up(1, kBoot)) << board.err() << board.visiond_log();
    EXPECT_EQ(admin(board, "/program/status").body, "1");
    reboot(board, 2);
    ASSERT_EQ(board.visiond_pids().size(), 2u) << board.err();
    EXPECT_TRUE(wait_until([&] { return admin(board, "/program/status").body == "1"; }, milliseconds(10000)));
    EXPECT_TRUE(wait_until([&] { return has_detections(api_json(board)); }, milliseconds(20000)));
    // The serial line carried frames of the second power-up too.
    size_t frames_before = board.out_lines().size();
    EXPECT_TRUE(wait_until([&] { return board.out_lines().size() > frames_before + 3; }, milliseconds(20000)));
}

TEST(SimboardPower, CtrlCLeavesNothingAndARestartKeepsUserdataAndFlash) {
    char templ[] = "/tmp/simboard-keep-XXXXXX";
    std::string root = mkdtemp(templ);
    std::string secret;
    {
        Simboard first({}, {}, root);
        first.start();
        ASSERT_TRUE(first.wait_up(1, kBoot)) << first.err() << first.visiond_log();
        EXPECT_NE(first.err().find("(new)"), std::string::npos) << first.err();
        write_file(root + "/dev/mtdblock1", "UBOOT IMAGE");
        write_file(root + "/userdata/model/labels.txt", "mine\n");
        secret = first.secret();
        EXPECT_FALSE(secret.empty());
        pid_t visiond = first.visiond_pids().at(0);
        first.signal(SIGINT);
        EXPECT_EQ(first.wait_exit(milliseconds(20000)), 0) << first.err();
        EXPECT_TRUE(process_group_gone(visiond));
        EXPECT_EQ(::access((root + "/dev/ttyS3").c_str(), F_OK), -1) << "the serial link stays behind";
    }
    Simboard second({}, {}, root);
    second.start();
    ASSERT_TRUE(second.wait_up(1, kBoot)) << second.err() << second.visiond_log();
    EXPECT_NE(second.err().find("(kept"), std::string::npos) << second.err();
    EXPECT_EQ(read_file(root + "/dev/mtdblock1"), "UBOOT IMAGE");
    EXPECT_EQ(read_file(root + "/userdata/model/labels.txt"), "mine\n");
    EXPECT_EQ(second.secret(), secret);  // the board keeps its label
    EXPECT_EQ(read_file(root + "/oem/usr/share/board/secret"), secret + "\n");
    pid_t visiond = second.visiond_pids().at(0);
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(milliseconds(20000)), 0) << second.err();
    EXPECT_TRUE(process_group_gone(visiond));

    // A root whose secret was taken away is a board without one: no copy of
    // the old secret stays on its read-only partition.
    ::unlink((root + "/board-secret").c_str());
    {
        Simboard third({}, {}, root);
        third.start();
        ASSERT_TRUE(third.wait_up(1, kBoot)) << third.err() << third.visiond_log();
        EXPECT_EQ(::access((root + "/oem/usr/share/board/secret").c_str(), F_OK), -1);
        EXPECT_NE(third.visiond_log().find("insecure: no board secret"), std::string::npos) << third.visiond_log();
        third.signal(SIGTERM);
        EXPECT_EQ(third.wait_exit(milliseconds(20000)), 0) << third.err();
    }
    run_shell("rm -rf '" + root + "'");
}

TEST(SimboardPower, ASecondBoardOnATakenPortIsRefusedAtOnce) {
    Simboard first;
    first.start();
    ASSERT_TRUE(first.wait_up(1, kBoot)) << first.err();
    Simboard second({}, {}, "", first.port());
    second.start();
    EXPECT_EQ(second.wait_exit(milliseconds(20000)), 1) << second.err();
    EXPECT_NE(second.err().find("port " + std::to_string(first.port()) + " cannot be used"), std::string::npos)
        << second.err();
    EXPECT_NE(second.err().find("in use"), std::string::npos) << second.err();
    EXPECT_TRUE(second.visiond_pids().empty()) << "no second visiond may start";
    EXPECT_EQ(api_json(first), "-1") << "the first board still answers";
}

TEST(SimboardPower, AServiceThatDiesAtStartIsReported) {
    // A stand-in service that ends at once, by exit or by a signal: simboard
    // must say how and stop, not wait for a web port that never opens.
    char templ[] = "/tmp/simboard-dies-XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string killed = dir + "/killed-at-start";
    write_file(killed, "#!/bin/sh\nkill -TERM $$\nsleep 5\n");
    ASSERT_EQ(::chmod(killed.c_str(), 0755), 0);
    const struct {
        std::string binary, said;
    } cases[] = {
        {"/bin/false", "visiond ended during start-up (exit status 1)"},
        {killed, "visiond ended during start-up (signal 15 (Terminated))"},
    };
    for (const auto &c : cases) {
        Simboard board({"--visiond", c.binary});
        board.start();
        EXPECT_EQ(board.wait_exit(milliseconds(20000)), 1) << board.err();
        EXPECT_NE(board.err().find(c.said), std::string::npos) << board.err();
    }
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
