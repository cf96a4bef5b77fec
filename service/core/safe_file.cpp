// SPDX-License-Identifier: MIT
#include "safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Replaces a file by way of a temporary one in the same folder, so that a reader of the path finds
// either the old content or the complete new one. The calls run open, write as often as needed,
// then commit, or abort to drop the temporary file. They share the safe_file_t: a negative fd
// means nothing is open, an empty temp means nothing is left to unlink, and a failure leaves its
// step and errno there. The optional fault_at hook can make a step fail with ENOSPC.
bool fault(safe_file_t *f, safe_file_step step) {
    if (f->options.fault_at && f->options.fault_at(step)) {
        errno = ENOSPC;
        return true;
    }
    return false;
}

// Saves errno, so it has to run before safe_file_abort(), whose close and unlink may change it.
bool fail(safe_file_t *f, safe_file_step step) {
    f->failed = step;
    f->error = errno;
    return false;
}

}  // namespace

const char *safe_file_step_name(safe_file_step step) {
    static const char *const kNames[] = {"none", "create", "write", "sync", "rename", "dirsync"};
    return kNames[static_cast<int>(step)];
}

std::string safe_file_folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool safe_file_sync_folder(const std::string &folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool safe_file_open(safe_file_t *f, const std::string &path, const safe_file_options &options) {
    f->path = path;
    f->options = options;
    f->failed = safe_file_step::none;
    f->error = 0;
    // The same folder keeps both names on one filesystem, which rename() needs. mkostemp()
    // overwrites the X's in place, so temp then holds the real name.
    f->temp = safe_file_folder_of(path) + "/" + options.temp_prefix + "XXXXXX";
    f->fd = fault(f, safe_file_step::create) ? -1 : mkostemp(&f->temp[0], O_CLOEXEC);
    if (f->fd < 0) {
        f->temp.clear();
        return fail(f, safe_file_step::create);
    }
    if (::fchmod(f->fd, options.mode) != 0) {
        fail(f, safe_file_step::create);
        safe_file_abort(f);
        return false;
    }
    return true;
}

// A failure leaves the temporary file open and in place; the caller then has to call
// safe_file_abort().
bool safe_file_write(safe_file_t *f, const void *data, size_t length) {
    if (f->fd < 0) return false;
    if (fault(f, safe_file_step::write)) return fail(f, safe_file_step::write);
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(f->fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for fail() to record.
            if (n == 0) errno = ENOSPC;
            return fail(f, safe_file_step::write);
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool safe_file_commit(safe_file_t *f) {
    if (f->fd < 0) return false;
    // The data is synced before the rename; otherwise a power loss could leave the final name on
    // incomplete content.
    if (fault(f, safe_file_step::sync) || ::fsync(f->fd) != 0) {
        fail(f, safe_file_step::sync);
        safe_file_abort(f);
        return false;
    }
    int fd = f->fd;
    // Cleared before close(), so that safe_file_abort() can't close the same descriptor number
    // twice.
    f->fd = -1;
    if (::close(fd) != 0) {
        fail(f, safe_file_step::sync);
        safe_file_abort(f);
        return false;
    }
    if (fault(f, safe_file_step::rename) || std::rename(f->temp.c_str(), f->path.c_str()) != 0) {
        fail(f, safe_file_step::rename);
        safe_file_abort(f);
        return false;
    }
    f->temp.clear();
    // The new file is already in place here, so a failed folder sync is recorded in f->failed but
    // the commit still returns true.
    if (fault(f, safe_file_step::dirsync) || !safe_file_sync_folder(safe_file_folder_of(f->path)))
        fail(f, safe_file_step::dirsync);
    return true;
}

void safe_file_abort(safe_file_t *f) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
    if (!f->temp.empty()) ::unlink(f->temp.c_str());
    f->temp.clear();
}

bool safe_file_replace(const std::string &path, const void *data, size_t length,
                       const safe_file_options &options, safe_file_step *failed) {
    safe_file_t f;
    bool ok = safe_file_open(&f, path, options) && safe_file_write(&f, data, length) && safe_file_commit(&f);
    // Harmless after a failed open or commit, which have already set fd to -1 and emptied temp; a
    // failed write needs it.
    if (!ok) safe_file_abort(&f);
    if (failed) *failed = f.failed;
    return ok;
}

// Must not run while a replacement with the same prefix is under way in the folder, as its
// temporary file would be removed too.
void safe_file_remove_temps(const std::string &folder, const char *temp_prefix) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    const size_t n = std::strlen(temp_prefix);
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, temp_prefix, n) == 0) ::unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}
