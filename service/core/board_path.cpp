#include "board_path.h"

#include "settings.h"

std::string board_path(const std::string &path) { return settings().root + path; }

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
