// SPDX-License-Identifier: MIT
// Start-up through the real binary: the first argument, read as atoi reads
// it, starts the model program when it is 1; the order is media bring-up,
// program start, web server.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_root.h"
#include "http_client.h"
#include "media_trace.h"
#include "pty.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct ArgCase {
    const char *name;
    std::optional<std::string> arg;  // none: no argument at all
    bool starts;
};

void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class StartupArgument : public testing::TestWithParam<ArgCase> {};

std::string read_source_file(const std::string &rel) {
    std::ifstream f(std::string(VISIOND_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The server accepts connections a moment before its routes are
// registered, so the first answers may be CivetWeb's own 404.
std::string program_status(const Visiond &v) {
    HttpRequest req;
    req.url = v.base_url() + "/program/status";
    req.host = v.link_address();
    req.user = "brenvoli";
    req.password = "845271";
    HttpResponse r;
    EXPECT_TRUE(wait_until(
        [&] {
            r = http_request(req);
            return r.status != 404;
        },
        scaled(20s)));
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return r.body;
}

TEST_P(StartupArgument, DecidesWhetherTheProgramStarts) {
    const ArgCase &c = GetParam();
    BoardRoot root;
    Pty pty;
    pty.link_as(root.path("dev/ttyS3"));
    std::string model = read_source_file("board/models/yolov5.rknn");
    ASSERT_FALSE(model.empty()) << "the demo model is missing";
    root.write_file("userdata/model/yolov5.rknn", model);
    root.write_file("userdata/model/labels.txt", "a\nb\nc\nd\ne\nf\n");

    std::vector<std::string> args;
    if (c.arg) args.push_back(*c.arg);
    Visiond v(root.dir(), args);
    v.start();
    ASSERT_TRUE(v.wait_listening(scaled(30s))) << v.err();

    // The start sets the run flag before it returns, and the web server
    // starts after it: the first answer already sees the flag.
    std::string status = program_status(v);
    if (!c.starts) {
        EXPECT_EQ(status, "0");
        return;
    }
    EXPECT_EQ(status, "1");
    // Bring-up was complete (the last overlay call made) before the program
    // thread made its first call.
    ASSERT_TRUE(v.wait_trace("rknn_init ", scaled(30s))) << v.trace();
    std::vector<std::string> calls = trace_calls(v.trace());
    auto attach = std::find(calls.begin(), calls.end(), "RK_MPI_RGN_AttachToChn");
    auto npu = std::find(calls.begin(), calls.end(), "rknn_init");
    ASSERT_NE(attach, calls.end());
    EXPECT_LT(attach - calls.begin(), npu - calls.begin());
}

INSTANTIATE_TEST_SUITE_P(Table, StartupArgument,
                         testing::Values(ArgCase{"One", "1", true}, ArgCase{"LeadingZero", "01", true},
                                         ArgCase{"LeadingBlank", " 1", true}, ArgCase{"PlusSign", "+1", true},
                                         ArgCase{"TrailingText", "1x", true}, ArgCase{"Zero", "0", false},
                                         ArgCase{"Two", "2", false}, ArgCase{"Empty", "", false},
                                         ArgCase{"Letters", "abc", false}, ArgCase{"NoArgument", std::nullopt, false}),
                         [](const testing::TestParamInfo<ArgCase> &i) { return std::string(i.param.name); });

}  // namespace
