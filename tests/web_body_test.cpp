// SPDX-License-Identifier: MIT
// Request bodies: a stalled upload holds only what it sent, and a client
// that asks with "Expect: 100-continue" gets the go-ahead once the guards
// have passed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared_web_board.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr long long kDeclared = 16LL * 1024 * 1024;

// The resident memory of a process in KiB, from /proc.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WebBody : public SharedWebBoard<WebBody> {
  protected:
    friend class SharedWebBoard<WebBody>;
    // Ten stalled uploads and their Digest challenges hold more connections
    // from one address than the default cap lets one client hold.
    static void start_board(WebBoard &board) { board.start({{"VISIOND_HTTP_PER_ADDRESS", "64"}}); }
};

TEST_F(WebBody, StalledUploadsHoldOnlyWhatTheySent) {
    constexpr int kUploads = 10;
    constexpr long long kSent = 64 * 1024;
    const long before = rss_kib(board().visiond().pid());
    ASSERT_GT(before, 0);
    std::vector<HttpResponse> replies(kUploads);
    std::vector<std::thread> clients;
    for (int i = 0; i < kUploads; ++i) {
        clients.emplace_back([&, i] {
            std::string path = "/upload/model?name=stall" + std::to_string(i) + ".bin&offset=0";
            replies[i] = post_incomplete_body(board(), path, kDeclared, kSent, false);
        });
    }
    // Every upload is past its checks and waits for the rest of its body.
    EXPECT_TRUE(wait_until([&] { return count_of(board().visiond().out(), "/userdata/model/stall") == kUploads; },
                           scaled(30s)));
    long most = 0;
    for (int i = 0; i < 10; ++i) {
        most = std::max(most, rss_kib(board().visiond().pid()));
        std::this_thread::sleep_for(50ms);
    }
    // Far less than one declared segment for all of them together (a
    // buffered body would be 160 MiB). A sanitizer's shadow memory of the
    // workers that take the uploads counts in the RSS too: there the bound is
    // somewhat higher, and still below three buffered bodies.
    const bool slow_run = scaled(std::chrono::milliseconds(1000)) > std::chrono::milliseconds(1000);
    const long bound_kib = slow_run ? 40 * 1024 : 16 * 1024;
    EXPECT_LT(most - before, bound_kib) << "KiB before " << before << ", while stalled " << most;
    for (auto &t : clients) t.join();
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(replies[i].status, 400) << replies[i].error;
        EXPECT_FALSE(board().root.exists("userdata/model/stall" + std::to_string(i) + ".bin"));
    }
}

TEST_F(WebBody, ExpectContinueGetsTheGoAheadAfterTheGuards) {
    // The client waits for the go-ahead as long as the whole request may take.
    constexpr long long kSegment = 1024 * 1024;
    HttpResponse r = post_incomplete_body(board(), "/upload/model?name=go.bin&offset=0", kSegment, kSegment, true);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "0");
    EXPECT_TRUE(board().root.read_file("userdata/model/go.bin") == std::string(kSegment, 'x'));
}

TEST_F(WebBody, BodyThatEndsEarlyAfterTheGoAheadIsABadRequest) {
    board().root.write_file("userdata/model/early.bin", "old");
    HttpResponse r = post_incomplete_body(board(), "/upload/model?name=early.bin&offset=0", 1000, 500, true, true);
    EXPECT_EQ(r.status, 400) << r.error;
    EXPECT_EQ(r.body, web_error_body(400, "Bad Request", "Bad Request"));
    EXPECT_EQ(board().root.read_file("userdata/model/early.bin"), "old");
}

}  // namespace
