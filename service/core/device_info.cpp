// SPDX-License-Identifier: MIT
// The version text and the processor serial.
#include <fstream>

#include "board_path.h"
#include "device_info.h"

namespace {
constexpr size_t kSerialLength = 16;
}

std::string rk_info_version() { return "n1.1.3"; }

std::string rk_info_cpuid() {
    std::ifstream cpuinfo(board_path("/proc/cpuinfo"));
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 6, "Serial") != 0) continue;
        // The kernel prints the serial as the line's last 16 hex digits; a
        // shorter line holds no serial.
        if (line.size() < kSerialLength) return "-1";
        return line.substr(line.size() - kSerialLength);
    }
    return "-1";
}
