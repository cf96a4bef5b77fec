// SPDX-License-Identifier: MIT
// The model program controller.
#pragma once

#include <string>

int rk_program_start();   // 0 started, -1 no model file
int rk_program_stop();    // always 0, returns once no program thread runs
int rk_program_status();  // the run flag: 1, 0 or -1
std::string rk_program_result();  // "-1" while stopped, else the latest result text
