// SPDX-License-Identifier: MIT
#include "led.h"

#include <cstdlib>
#include <string>

#include "board_path.h"

namespace {

// Switches a PWM channel on and off through sysfs, one blocking shell echo per write.
const char *const kChip = "/sys/class/pwm/pwmchip0/";

void echo_to(const char *value, const std::string &file) {
    std::string cmd = std::string("echo ") + value + " > " + shell_path(kChip + file);
    int ignored = std::system(cmd.c_str());
    (void)ignored;
}

}  // namespace

void led_on() {
    // Export comes first because it creates the pwm0 files; period precedes duty cycle, which may
    // not exceed it.
    echo_to("0", "export");
    echo_to("10000", "pwm0/period");
    echo_to("5000", "pwm0/duty_cycle");
    echo_to("normal", "pwm0/polarity");
    echo_to("1", "pwm0/enable");
}

void led_off() {
    echo_to("0", "pwm0/enable");
    echo_to("0", "unexport");
}
