// SPDX-License-Identifier: MIT
// What the board tells about itself: the software version and the
// processor serial of /proc/cpuinfo. Free functions without state.
#pragma once

#include <string>

std::string rk_info_version();  // "n1.1.3"
std::string rk_info_cpuid();    // the 16-character serial, or "-1"
