// SPDX-License-Identifier: MIT
// The simulated visiond never runs outside a complete board root: without
// VISIOND_ROOT, or with a root lacking bin/reboot, it stops at once with
// status 2 and a clear message, before it touches any hardware.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "board_root.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct RefusalCase {
    const char *name;
    std::map<std::string, std::string> env;
    bool remove_reboot;
    const char *message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class StartupRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(StartupRefusal, ExitsWithStatus2AndSaysWhy) {
    const RefusalCase &c = GetParam();
    BoardRoot root;
    if (c.remove_reboot) root.remove("bin/reboot");
    Visiond v(root.dir(), {"1"}, c.env);
    v.start();
    EXPECT_EQ(v.wait_exit(scaled(20s)), 2);
    EXPECT_NE(v.err().find(c.message), std::string::npos) << v.err();
    EXPECT_EQ(v.out(), "");
    EXPECT_EQ(v.trace(), "");  // no platform call was made
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupRefusal,
    testing::Values(RefusalCase{"NoRoot", {{"VISIOND_ROOT", "<unset>"}}, false,
                                "visiond: VISIOND_ROOT is not set"},
                    RefusalCase{"EmptyRoot", {{"VISIOND_ROOT", ""}}, false, "visiond: VISIOND_ROOT is not set"},
                    RefusalCase{"RootWithoutReboot", {}, true, "has no executable bin/reboot"},
                    RefusalCase{"BadPort", {{"VISIOND_HTTP_PORT", "80x"}}, false, "VISIOND_HTTP_PORT"}),
    [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

}  // namespace
