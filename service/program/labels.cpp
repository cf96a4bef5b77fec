// SPDX-License-Identifier: MIT
#include "labels.h"

#include <fstream>

// Skips blank lines before they take an index, so a label's position counts only the non-empty
// lines.
std::vector<std::string> load_labels(const std::string &path) {
    std::vector<std::string> labels;
    std::ifstream file(path);
    if (!file) return labels;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty()) labels.push_back(line);
    }
    return labels;
}
