// SPDX-License-Identifier: MIT
// The label list reader, by table of file contents.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "labels.h"

namespace {

// Writes each row's bytes to one file in a fresh temporary directory and compares the list that
// load_labels returns. Only empty lines are dropped; a lone carriage return or a space counts as a
// label. A missing file or a directory gives an empty list.
struct LabelsCase {
    const char *name;
    std::string content;
    std::vector<std::string> expected;
};

TEST(ProgramLabels, FileContentTable) {
    const std::vector<LabelsCase> cases = {
        {"no final newline, blank line between", "person\n\nbicycle", {"person", "bicycle"}},
        {"final newline", "a\nb\n", {"a", "b"}},
        {"only blank lines", "\n\n\n", {}},
        {"empty file", "", {}},
        {"CRLF keeps the carriage return", "cat\r\ndog\r\n", {"cat\r", "dog\r"}},
        {"a line of only a carriage return counts", "cat\n\r\ndog\n", {"cat", "\r", "dog"}},
        {"spaces are labels", " \nx y\n", {" ", "x y"}},
    };
    char dir_template[] = "/tmp/program-labels-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/labels.txt";
    for (const LabelsCase &c : cases) {
        {
            // Binary mode keeps the line endings as given, and the inner block closes the file
            // before it is read.
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << c.content;
        }
        EXPECT_EQ(load_labels(path), c.expected) << c.name;
    }
    // Removing the file sets up the missing-file check and leaves the directory empty for rmdir.
    unlink(path.c_str());
    EXPECT_TRUE(load_labels(path).empty()) << "missing file";
    EXPECT_TRUE(load_labels(dir_template).empty()) << "a directory";
    rmdir(dir_template);
}

}  // namespace
