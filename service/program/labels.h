// SPDX-License-Identifier: MIT
// The model's label list: one label per line of a text file.
#pragma once

#include <string>
#include <vector>

// Every non-empty line of the file, in order, without its newline (a
// carriage return stays part of the line). A file that cannot be opened
// gives an empty list.
std::vector<std::string> load_labels(const std::string &path);
