// SPDX-License-Identifier: MIT
// Starting the binaries under test: a child with the test's environment
// (less any VISIOND_ and SIMBOARD_ settings of the caller) plus its own,
// standard input from /dev/null and its output captured to files.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct SpawnOptions {
    std::vector<std::string> argv;              // argv[0] is the binary's path
    std::map<std::string, std::string> env;     // a value of "<unset>" leaves the variable out
    std::string out_path, err_path;             // standard output and error
    bool own_process_group = false;             // the child and its commands form one group
};

// Returns the child's pid; throws when fork fails.
pid_t spawn(const SpawnOptions &options);

}  // namespace testing_support
