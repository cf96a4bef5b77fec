// SPDX-License-Identifier: MIT
// The status LED: PWM output 0 of the board, driven through the kernel's
// PWM class files with shell commands. Results are ignored.
#pragma once

void led_on();   // 10 000 ns period at 50 % duty
void led_off();
