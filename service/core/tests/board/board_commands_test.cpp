// SPDX-License-Identifier: MIT
// The board build's settings and shell command lines: core's paths and
// settings, the maintenance operations and the status LED compiled with the
// board's rules (VISIOND_BOARD_BUILD). system() is this file's recorder, so
// no command reaches the host's /userdata, flash or reboot.
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_path.h"
#include "led.h"
#include "maintenance.h"
#include "mqtt.h"
#include "settings.h"

#ifndef VISIOND_BOARD_BUILD
#error "compiled with the board's rules only"
#endif

namespace {

std::mutex recorder_mtx;
std::vector<std::string> commands;  // every command line, in order
std::deque<int> statuses;           // the statuses to give, then 0

void record_start(std::deque<int> give = {}) {
    std::lock_guard<std::mutex> lock(recorder_mtx);
    commands.clear();
    statuses = std::move(give);
}

std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(recorder_mtx);
    return commands;
}

const char *const kVars[] = {"VISIOND_ROOT", "VISIOND_HTTP_PORT", "VISIOND_LINK_ADDRESS",
                             "VISIOND_DEFAULT_PASSWORD"};

void set_env(const std::map<std::string, std::string> &env) {
    for (const char *v : kVars) unsetenv(v);
    for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

}  // namespace

// Clean and erase also switch the MQTT output off; its files are not shell
// commands, so here it only has to succeed.
int rk_mqtt_remove() { return 0; }

extern "C" int system(const char *command) {
    std::lock_guard<std::mutex> lock(recorder_mtx);
    commands.push_back(command ? command : "(null)");
    if (statuses.empty()) return 0;
    int status = statuses.front();
    statuses.pop_front();
    return status;
}

// The board needs no root and reads neither the port nor the root; the two
// web settings keep the environment as their source.
TEST(BoardSettings, FixedPathsAndPortTwoSettingsFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        const char *link_address;
        const char *password;
    } cases[] = {
        {{}, "172.16.110.1", "845271"},
        {{{"VISIOND_ROOT", "/tmp/elsewhere"}, {"VISIOND_HTTP_PORT", "8080"}}, "172.16.110.1", "845271"},
        {{{"VISIOND_HTTP_PORT", "not a port"}}, "172.16.110.1", "845271"},
        {{{"VISIOND_LINK_ADDRESS", "192.0.2.7"}, {"VISIOND_DEFAULT_PASSWORD", "s3cret"}}, "192.0.2.7", "s3cret"},
    };
    std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const Case &c : cases) {
        set_env(c.env);
        std::string error;
        ASSERT_TRUE(settings_load(&error)) << error;
        EXPECT_EQ(settings().root, "");
        EXPECT_EQ(settings().http_port, 80);
        EXPECT_EQ(settings().device_link_address, c.link_address);
        EXPECT_EQ(settings().default_web_password, c.password);
        EXPECT_EQ(board_path("/userdata/password"), "/userdata/password");
        EXPECT_EQ(shell_path("/userdata/model"), "/userdata/model");
        EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", path_before);
    }
    set_env({});
}

class BoardCommands : public testing::Test {
  protected:
    void SetUp() override {
        set_env({});
        std::string error;
        ASSERT_TRUE(settings_load(&error)) << error;
    }
};

TEST_F(BoardCommands, CleanAndEraseRunTheDocumentedLines) {
    const std::string model = "rm -rf /userdata/model && mkdir /userdata/model";
    const std::string firmware = "rm -rf /userdata/firmware && mkdir /userdata/firmware";
    struct Case {
        const char *name;
        int (*op)();
        std::deque<int> statuses;
        std::vector<std::string> expected;
        int result;
    } cases[] = {
        {"clean", rk_userdata_clean, {}, {model, firmware}, 0},
        {"clean, model fails", rk_userdata_clean, {256}, {model}, -1},
        {"clean, firmware fails", rk_userdata_clean, {0, 256}, {model, firmware}, -1},
        // The erase route replaces the password file itself, in one step.
        {"erase", rk_userdata_erase, {}, {model, firmware}, 0},
        {"erase, model fails", rk_userdata_erase, {256, 0}, {model}, -1},
    };
    for (Case &c : cases) {
        record_start(c.statuses);
        EXPECT_EQ(c.op(), c.result) << c.name;
        EXPECT_EQ(recorded(), c.expected) << c.name;
    }
}

TEST_F(BoardCommands, UpgradeLinesInTheirOrder) {
    const char *const expected[kBootImageCount] = {
        "dd if=/userdata/firmware/env.img of=/dev/mtdblock0 && rm /userdata/firmware/env.img",
        "dd if=/userdata/firmware/idblock.img of=/dev/mtdblock1 && rm /userdata/firmware/idblock.img",
        "dd if=/userdata/firmware/uboot.img of=/dev/mtdblock2 && rm /userdata/firmware/uboot.img",
        "dd if=/userdata/firmware/recovery.img of=/dev/mtdblock3 && rm /userdata/firmware/recovery.img",
    };
    for (int i = 0; i < kBootImageCount; ++i) EXPECT_EQ(rk_upgrade_command(i), expected[i]);
    // This machine has no board firmware folder: nothing is written.
    struct stat st;
    if (stat("/userdata/firmware", &st) == 0) GTEST_SKIP() << "this machine has a /userdata/firmware";
    record_start();
    EXPECT_EQ(rk_upgrade_start(), 0);
    EXPECT_EQ(recorded(), std::vector<std::string>{});
}

TEST_F(BoardCommands, RebootAndStatusLed) {
    record_start({0, 512});
    EXPECT_EQ(rk_system_reboot(), 512);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"sync", "reboot -nf"}));

    record_start();
    led_on();
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "echo 0 > /sys/class/pwm/pwmchip0/export",
                              "echo 10000 > /sys/class/pwm/pwmchip0/pwm0/period",
                              "echo 5000 > /sys/class/pwm/pwmchip0/pwm0/duty_cycle",
                              "echo normal > /sys/class/pwm/pwmchip0/pwm0/polarity",
                              "echo 1 > /sys/class/pwm/pwmchip0/pwm0/enable",
                          }));
    record_start();
    led_off();
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "echo 0 > /sys/class/pwm/pwmchip0/pwm0/enable",
                              "echo 0 > /sys/class/pwm/pwmchip0/unexport",
                          }));
}
