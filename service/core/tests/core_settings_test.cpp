// SPDX-License-Identifier: MIT
// Settings from the environment, the board root and the board paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "board_path.h"
#include "board_root.h"
#include "settings.h"

using testing_support::BoardRoot;
using testing_support::run_shell;

namespace {

// The variables that set_env clears before each use. A variable that a new case sets needs an
// entry here too, or its value stays set for the cases that run later in the same process.
const char *const kVars[] = {"VISIOND_ROOT", "VISIOND_HTTP_PORT", "VISIOND_LINK_ADDRESS", "VISIOND_DEFAULT_PASSWORD",
                             "VISIOND_STREAM_VIEWERS"};

// Sets exactly the given settings variables; "{root}" stands for the board root.
void set_env(const std::map<std::string, std::string> &env, const std::string &root) {
    for (const char *v : kVars) unsetenv(v);
    for (auto &kv : env) {
        std::string value = kv.second;
        // Only the first "{root}" in a value is replaced, and 6 is its length. This lets the
        // static case tables name a folder that exists only once the test runs.
        size_t at = value.find("{root}");
        if (at != std::string::npos) value.replace(at, 6, root);
        setenv(kv.first.c_str(), value.c_str(), 1);
    }
}

// One environment that settings_load must refuse, with the damage to do to the board root
// beforehand.
struct RefusalCase {
    const char *name;
    std::map<std::string, std::string> env;
    const char *prepare;  // shell command run in the root first, or ""
    const char *error;    // part of the message
};

// GoogleTest finds this by the argument's type and prints the case name in its output instead of
// the bytes of the struct.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class SettingsRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SettingsRefusal, IsRefusedWithAClearMessage) {
    BoardRoot root;
    const RefusalCase &c = GetParam();
    if (*c.prepare) {
        // Runs inside the root, so prepare can use relative paths such as bin/reboot; a failed
        // preparation stops the test before it can pass or fail for the wrong reason.
        ASSERT_EQ(run_shell("cd '" + root.dir() + "' && " + c.prepare), 0);
    }
    set_env(c.env, root.dir());
    std::string error;
    EXPECT_FALSE(settings_load(&error));
    // Only a part is compared, because some messages also carry the path of the root, which isn't
    // known when the table is written.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

// An empty VISIOND_ROOT counts as unset. For the port, "80abc" and "-80" fail the digits-only
// rule, "0" is below the range, and "65536" passes the length limit of five digits but exceeds
// 65535. 65 viewers is one more than the 64 allowed. The viewer count is checked before the port
// and the root, so each case keeps everything else valid to reach the message it expects.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefusal,
    testing::Values(RefusalCase{"NoRoot", {}, "", "VISIOND_ROOT is not set"},
                    RefusalCase{"EmptyRoot", {{"VISIOND_ROOT", ""}}, "", "VISIOND_ROOT is not set"},
                    RefusalCase{"MissingRoot", {{"VISIOND_ROOT", "{root}/nowhere"}}, "", "has no executable bin/reboot"},
                    RefusalCase{"NoReboot", {{"VISIOND_ROOT", "{root}"}}, "rm bin/reboot", "has no executable bin/reboot"},
                    RefusalCase{"RebootNotExecutable", {{"VISIOND_ROOT", "{root}"}}, "chmod a-x bin/reboot",
                                "has no executable bin/reboot"},
                    RefusalCase{"PortWithTrailingText", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_HTTP_PORT", "80abc"}}, "",
                                "VISIOND_HTTP_PORT"},
                    RefusalCase{"PortZero", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_HTTP_PORT", "0"}}, "", "VISIOND_HTTP_PORT"},
                    RefusalCase{"PortTooLarge", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_HTTP_PORT", "65536"}}, "",
                                "VISIOND_HTTP_PORT"},
                    RefusalCase{"PortNegative", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_HTTP_PORT", "-80"}}, "",
                                "VISIOND_HTTP_PORT"},
                    RefusalCase{"NoStreamViewers", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_STREAM_VIEWERS", "0"}}, "",
                                "VISIOND_STREAM_VIEWERS must be a number from 1 to 64"},
                    RefusalCase{"TooManyStreamViewers", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_STREAM_VIEWERS", "65"}},
                                "", "VISIOND_STREAM_VIEWERS must be a number from 1 to 64"},
                    RefusalCase{"StreamViewersNoNumber", {{"VISIOND_ROOT", "{root}"}, {"VISIOND_STREAM_VIEWERS", "8x"}},
                                "", "VISIOND_STREAM_VIEWERS must be a number from 1 to 64"}),
    [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// One environment that settings_load must accept, with the values it should give; viewers defaults
// to 8, the value used when VISIOND_STREAM_VIEWERS is unset.
struct AcceptCase {
    const char *name;
    std::map<std::string, std::string> env;
    int port;
    const char *link;
    const char *password;
    int viewers = 8;
};

void PrintTo(const AcceptCase &c, std::ostream *os) { *os << c.name; }

class SettingsAccepted : public testing::TestWithParam<AcceptCase> {};

TEST_P(SettingsAccepted, GivesTheValuesAndTheirDefaults) {
    BoardRoot root;
    const AcceptCase &c = GetParam();
    set_env(c.env, root.dir());
    std::string error;
    ASSERT_TRUE(settings_load(&error)) << error;
    // Holds for the case with trailing slashes too: "{root}//" loses both before it is stored, so
    // joined paths get no doubled slash.
    EXPECT_EQ(settings().root, root.dir());
    EXPECT_EQ(settings().http_port, c.port);
    EXPECT_EQ(settings().device_link_address, c.link);
    EXPECT_EQ(settings().default_web_password, c.password);
    EXPECT_EQ(settings().stream_viewers, c.viewers);
    // The board's own tools come first for shell commands.
    EXPECT_EQ(std::string(std::getenv("PATH")).rfind(root.dir() + "/bin:", 0), 0u) << std::getenv("PATH");
    // settings_load exports this process's own id as text for the board's reboot tool.
    EXPECT_EQ(std::atoi(std::getenv("VISIOND_PID")), static_cast<int>(getpid()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsAccepted,
    testing::Values(AcceptCase{"Defaults", {{"VISIOND_ROOT", "{root}"}}, 80, "127.0.0.1", "845271"},
                    AcceptCase{"RootWithTrailingSlashes", {{"VISIOND_ROOT", "{root}//"}}, 80, "127.0.0.1", "845271"},
                    AcceptCase{"OtherPortIsInTheLinkAddress",
                               {{"VISIOND_ROOT", "{root}"}, {"VISIOND_HTTP_PORT", "8080"}},
                               8080,
                               "127.0.0.1:8080",
                               "845271"},
                    AcceptCase{"GivenLinkAddressAndPassword",
                               {{"VISIOND_ROOT", "{root}"},
                                {"VISIOND_HTTP_PORT", "65535"},
                                {"VISIOND_LINK_ADDRESS", "172.16.110.1"},
                                {"VISIOND_DEFAULT_PASSWORD", "s3cret"},
                                {"VISIOND_STREAM_VIEWERS", "64"}},
                               65535,
                               "172.16.110.1",
                               "s3cret",
                               64}),
    [](const testing::TestParamInfo<AcceptCase> &i) { return std::string(i.param.name); });

// The board path keeps its leading slash and is put straight after the root, which must be loaded
// by settings_load first.
TEST(BoardPath, PrefixesTheRoot) {
    BoardRoot root;
    set_env({{"VISIOND_ROOT", "{root}"}}, root.dir());
    std::string error;
    ASSERT_TRUE(settings_load(&error)) << error;
    EXPECT_EQ(board_path("/dev/ttyS3"), root.dir() + "/dev/ttyS3");
    EXPECT_EQ(board_path("/userdata/model/yolov5.rknn"), root.dir() + "/userdata/model/yolov5.rknn");
}

// A root whose name holds shell characters still names exactly its file.
TEST(BoardPath, ShellPathIsOneWordForTheShell) {
    BoardRoot root;
    namespace fs = std::filesystem;
    // The name holds an apostrophe, spaces, double quotes and both forms of command substitution,
    // so quoting that misses one of them splits the word or runs a touch.
    fs::path odd = fs::path(root.dir()) / "it's $(touch pwned) `touch pwned2` \"y\" z";
    fs::create_directories(odd / "proc");
    // settings_load refuses a root without an executable bin/reboot, so the oddly named root needs
    // its own copy of the tools.
    fs::copy(fs::path(root.dir()) / "bin", odd / "bin", fs::copy_options::recursive);
    fs::copy_file(fs::path(root.dir()) / "proc/cpuinfo", odd / "proc/cpuinfo");
    // This value has no "{root}" in it, so set_env passes the odd path on unchanged.
    set_env({{"VISIOND_ROOT", odd.string()}}, root.dir());
    std::string error;
    ASSERT_TRUE(settings_load(&error)) << error;
    // grep answers 0 only if the quoted word names the copied cpuinfo. The shell works in the
    // outer root, so a touch that did run would leave its file there, where the two checks below
    // look for it.
    EXPECT_EQ(run_shell("cd '" + root.dir() + "' && grep -q Serial " + shell_path("/proc/cpuinfo")), 0);
    EXPECT_FALSE(root.exists("pwned"));
    EXPECT_FALSE(root.exists("pwned2"));
}

}  // namespace
