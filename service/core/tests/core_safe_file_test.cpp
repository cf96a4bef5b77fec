// SPDX-License-Identifier: MIT
// The safe file writer: the old file stays byte for byte when any step
// before the rename fails, the new one is complete when it answers true,
// and left-over temporary files are found and removed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "safe_file.h"

namespace {

// mkdtemp overwrites the six X characters inside t itself, so t then holds the real folder name;
// an empty string means that no folder was made.
std::string make_dir() {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/safe_file.XXXXXX";
    return mkdtemp(&t[0]) ? t : std::string();
}

// A file that can't be opened reads as an empty string, so a match with non-empty text also shows
// that the file exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names that start with a dot are kept, because temporary files have such names (".tmp." by
// default) and the tests must see one left behind. The order is whatever readdir gives.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that can't be opened gives an empty list.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
    if (d) closedir(d);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &n) { return n == "." || n == ".."; }),
                names.end());
    return names;
}

// The hook is a plain function pointer and can't capture anything, so the step to fail is passed
// through this global. Tests that set it put it back to none at their end.
safe_file_step g_fail_at = safe_file_step::none;
bool fail_hook(safe_file_step step) { return step == g_fail_at; }

TEST(CoreSafeFile, ReplacesWholeWithModeAndLeavesNoTemporaryFile) {
    std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/settings.json";
    { std::ofstream(path) << "old"; }
    safe_file_options o;
    o.mode = 0640;
    // Starts at a value other than the expected one, so the check for none proves that the call
    // wrote it.
    safe_file_step failed = safe_file_step::create;
    ASSERT_TRUE(safe_file_replace(path, std::string("new contents\n"), o, &failed));
    EXPECT_EQ(failed, safe_file_step::none);
    EXPECT_EQ(slurp(path), "new contents\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; 0640 differs from the default 0600, so the option must
    // have been applied.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});
}

TEST(CoreSafeFile, EveryFailureBeforeTheRenameKeepsTheOldFile) {
    // dirsync is left out because it comes after the rename, when the old file is already gone;
    // the next test covers it.
    const safe_file_step steps[] = {safe_file_step::create, safe_file_step::write, safe_file_step::sync,
                                    safe_file_step::rename};
    for (safe_file_step step : steps) {
        std::string dir = make_dir();
        const std::string path = dir + "/password";
        { std::ofstream(path) << "old line\n"; }
        g_fail_at = step;
        safe_file_options o;
        o.fault_at = fail_hook;
        safe_file_step failed = safe_file_step::none;
        EXPECT_FALSE(safe_file_replace(path, std::string("new"), o, &failed)) << safe_file_step_name(step);
        EXPECT_EQ(failed, step) << safe_file_step_name(step);
        EXPECT_EQ(slurp(path), "old line\n") << safe_file_step_name(step);
        // A failed step must also clean up its temporary file, or a second name would show here.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"password"}) << safe_file_step_name(step);
    }
    g_fail_at = safe_file_step::none;
}

TEST(CoreSafeFile, FolderSyncFailureAfterTheRenameStillStands) {
    std::string dir = make_dir();
    const std::string path = dir + "/state";
    g_fail_at = safe_file_step::dirsync;
    safe_file_options o;
    o.fault_at = fail_hook;
    safe_file_step failed = safe_file_step::none;
    // The rename has already put the new contents in place, so the answer stays true and only the
    // reported step tells of the failed sync.
    EXPECT_TRUE(safe_file_replace(path, std::string("x"), o, &failed));
    EXPECT_EQ(failed, safe_file_step::dirsync);
    EXPECT_EQ(slurp(path), "x");
    g_fail_at = safe_file_step::none;
}

TEST(CoreSafeFile, StreamedWritesAndAbortAndLeftOverTemporaryFiles) {
    std::string dir = make_dir();
    const std::string path = dir + "/labels.txt";
    { std::ofstream(path) << "kept"; }
    safe_file_options o;
    o.temp_prefix = ".upload.";
    safe_file_t f;
    ASSERT_TRUE(safe_file_open(&f, path, o));
    ASSERT_TRUE(safe_file_write(&f, "ab", 2));
    ASSERT_TRUE(safe_file_write(&f, "cd", 2));
    EXPECT_EQ(slurp(path), "kept");  // nothing visible before the commit
    safe_file_abort(&f);
    EXPECT_EQ(slurp(path), "kept");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"labels.txt"});

    // An interrupted replacement's temporary file is found by its prefix.
    safe_file_t left;
    // This replacement is neither committed nor aborted: closing just the descriptor leaves the
    // temporary file behind, as a process that ended midway would.
    ASSERT_TRUE(safe_file_open(&left, path, o));
    ASSERT_TRUE(safe_file_write(&left, "x", 1));
    ::close(left.fd);
    { std::ofstream(dir + "/.other") << "not ours"; }
    // The target, the unrelated .other and the left-over temporary file.
    EXPECT_EQ(names_in(dir).size(), 3u);
    safe_file_remove_temps(dir, ".upload.");
    auto names = names_in(dir);
    // Folder order isn't fixed, so the names are sorted first; '.' sorts before letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".other", "labels.txt"}));
}

}  // namespace
