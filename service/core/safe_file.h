// SPDX-License-Identifier: MIT
// Replacing a file so that a reader, a crash or a power cut only ever meets
// the old file or the new one: a temporary file beside it with a unique
// name, written, synced, renamed over the old one, the folder synced.
// Every writer of a board file that must survive a power cut uses this.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The steps of a replacement, in order; a failure names the step.
enum class safe_file_step { none, create, write, sync, rename, dirsync };
const char *safe_file_step_name(safe_file_step step);

struct safe_file_options {
    mode_t mode = 0600;                   // the new file's permission bits
    const char *temp_prefix = ".tmp.";    // temporary files are "<folder>/<prefix>XXXXXX"
    // A test hook: called before each step; true makes that step fail as on
    // a full disk (it may also end the process, as a power cut would).
    bool (*fault_at)(safe_file_step step) = nullptr;
};

// A replacement under way: open, write any number of times, then commit
// (or abort, which removes the temporary file and leaves the old one).
struct safe_file_t {
    int fd = -1;
    std::string path;   // the file being replaced
    std::string temp;   // the temporary file beside it
    safe_file_options options;
    safe_file_step failed = safe_file_step::none;  // the step that failed, if any
    int error = 0;                                // its errno
};

bool safe_file_open(safe_file_t *f, const std::string &path, const safe_file_options &options = {});
bool safe_file_write(safe_file_t *f, const void *data, size_t length);
// Syncs and closes the temporary file and renames it over the path. True
// when the new file is in place; a failed folder sync after the rename is
// recorded in f->failed (dirsync) but still answers true: the change stands.
bool safe_file_commit(safe_file_t *f);
void safe_file_abort(safe_file_t *f);

// The whole replacement in one call. On false, f_failed (when given) names
// the failed step and the old file is untouched.
bool safe_file_replace(const std::string &path, const void *data, size_t length,
                       const safe_file_options &options = {}, safe_file_step *failed = nullptr);
inline bool safe_file_replace(const std::string &path, const std::string &text,
                              const safe_file_options &options = {}, safe_file_step *failed = nullptr) {
    return safe_file_replace(path, text.data(), text.size(), options, failed);
}

// Removes temporary files that an interrupted replacement left in `folder`.
void safe_file_remove_temps(const std::string &folder, const char *temp_prefix);

// Syncs a folder, so that a rename or removal in it survives a power cut.
bool safe_file_sync_folder(const std::string &folder);
// The folder part of a path ("." for a bare name).
std::string safe_file_folder_of(const std::string &path);
