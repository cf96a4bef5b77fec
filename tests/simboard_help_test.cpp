// SPDX-License-Identifier: MIT
// simboard --help lists every setting it hands to visiond: each VISIOND_
// name the service or the simulated platform reads appears in the text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "spawn.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The VISIOND_ names in the sources of the service, the simulated platform
// and simboard (their own tests left out).
std::set<std::string> names_in_sources() {
    std::set<std::string> names;
    const std::regex quoted("\"(VISIOND_[A-Z0-9_]+)\"");
    for (const char *dir : {"service", "platform", "tools/simboard"}) {
        for (const auto &e : fs::recursive_directory_iterator(std::string(VISIOND_SOURCE_DIR) + "/" + dir)) {
            const std::string p = e.path().string();
            if (!e.is_regular_file() || p.find("/tests/") != std::string::npos) continue;
            if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
            const std::string text = read_all(p);
            for (std::sregex_iterator m(text.begin(), text.end(), quoted), end; m != end; ++m) names.insert((*m)[1]);
        }
    }
    // visiond sets this one for the commands it runs; nobody passes it in.
    names.erase("VISIOND_PID");
    return names;
}

TEST(SimboardHelp, ListsEverySettingTheServiceReads) {
    const std::string out = testing::TempDir() + "simboard_help.out";
    SpawnOptions o;
    o.argv = {std::string(VISIOND_BUILD_DIR) + "/tools/simboard/simboard", "--help"};
    o.out_path = out;
    o.err_path = out + ".err";
    pid_t pid = spawn(o);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(o.err_path);
    const std::string help = read_all(out);

    const std::set<std::string> names = names_in_sources();
    ASSERT_GE(names.size(), 8u) << "the scan found the settings";
    for (const std::string &name : names) {
        const std::regex listed("(^|\\s)" + name + "\\s+\\S");  // the name, then what it does
        EXPECT_TRUE(std::regex_search(help, listed)) << name << " is not listed by simboard --help:\n" << help;
    }
}

}  // namespace
