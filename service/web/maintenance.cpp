// The shell operations: cleaning and erasing the user data, writing boot
// images to flash, rebooting.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "board_path.h"
#include "maintenance.h"

namespace {

struct boot_image_t {
    const char *image;
    const char *device;
};

// In the order they are written.
constexpr boot_image_t kBootImages[] = {
    {"/userdata/firmware/env.img", "/dev/mtdblock0"},
    {"/userdata/firmware/idblock.img", "/dev/mtdblock1"},
    {"/userdata/firmware/uboot.img", "/dev/mtdblock2"},
    {"/userdata/firmware/recovery.img", "/dev/mtdblock3"},
};

int run(const std::string &command) { return std::system(command.c_str()); }

// "reboot -nf" and dd leave written data in the page cache; flush it so that
// what was acknowledged or written survives the power cut.
void flush_file_systems() { run("sync"); }

int recreate_dir(const char *dir) {
    return run("rm -rf " + shell_path(dir) + " && mkdir " + shell_path(dir));
}

// Both user data directories emptied: 0, or -1 at the first failure.
int recreate_user_dirs() {
    if (recreate_dir("/userdata/model") != 0) return -1;
    if (recreate_dir("/userdata/firmware") != 0) return -1;
    return 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int rk_userdata_clean() { return recreate_user_dirs(); }

// The password file is not removed here: the erase route replaces it with
// the default line in one step, so there is never a moment without one.
int rk_userdata_erase() { return recreate_user_dirs(); }

int rk_upgrade_start() {
    int result = 0;
    bool written = false;
    for (const boot_image_t &b : kBootImages) {
        if (!exists(board_path(b.image))) continue;
        result |= run("dd if=" + shell_path(b.image) + " of=" + shell_path(b.device) + " && rm " +
                      shell_path(b.image));
        written = true;
    }
    if (written) flush_file_systems();
    return result;
}

int rk_system_reboot() {
    flush_file_systems();
    return run("reboot -nf");
}
