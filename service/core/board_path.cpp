// SPDX-License-Identifier: MIT
#include "board_path.h"

#include "settings.h"

std::string board_path(const std::string &path) { return settings().root + path; }

#ifdef VISIOND_BOARD_BUILD
// The board's paths are the fixed ones of the service, with no character
// the shell reads: the command lines stay exactly as written.
std::string shell_path(const std::string &path) { return path; }
#else
std::string shell_path(const std::string &path) {
    std::string full = board_path(path);
    std::string quoted = "'";
    for (char c : full) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}
#endif
