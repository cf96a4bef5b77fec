// SPDX-License-Identifier: MIT
// The shell operations: cleaning and erasing the user data, writing boot
// images to flash, rebooting.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "board_path.h"
#include "log.h"
#include "maintenance.h"
#include "minisign.h"
#include "mqtt.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr int kImageRefused = -1;  // ORed into the result for an image that is not written

struct boot_image_t {
    const char *name;
    const char *image;
    const char *device;
    uint64_t layout_size;  // the partition's size when the device cannot tell (the simulated flash files)
};

// In the order they are written.
constexpr boot_image_t kBootImages[] = {
    {"env.img", "/userdata/firmware/env.img", "/dev/mtdblock0", 256 * kKiB},
    {"idblock.img", "/userdata/firmware/idblock.img", "/dev/mtdblock1", 512 * kKiB},
    {"uboot.img", "/userdata/firmware/uboot.img", "/dev/mtdblock2", 2048 * kKiB},
    {"recovery.img", "/userdata/firmware/recovery.img", "/dev/mtdblock3", 16384 * kKiB},
};

constexpr const char *kFirmwareDir = "/userdata/firmware/";
// The makers' public keys, on the read-only partition.
constexpr const char *kKeysDir = "/oem/usr/share/keys";

// Held from the first signature check of an upgrade to its last write, and by
// every segment write into the firmware folder, so that an image cannot
// change between being verified and being written.
std::mutex firmware_images_mtx;
static_assert(sizeof kBootImages / sizeof kBootImages[0] == kBootImageCount, "one row per boot image");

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

// The partition's size: a block device's own, else the flash layout's.
uint64_t partition_size(const boot_image_t &b) {
    const std::string device = board_path(b.device);
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return b.layout_size;
    uint64_t size = 0;
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return b.layout_size;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = b.layout_size;
    close(fd);
    return size;
}

// An empty image, or one larger than its partition, would leave the board
// with a boot partition that cannot boot: such an image is not written and
// stays where it is. A file that cannot be examined goes to dd, which says.
bool image_fits(const boot_image_t &b) {
    struct stat st;
    if (stat(board_path(b.image).c_str(), &st) != 0) return true;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t room = partition_size(b);
    if (size > 0 && size <= room) return true;
    LOG("rk_upgrade_start", "%s refused: %llu bytes for a partition of %llu\n", b.image,
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(room));
    return false;
}

minisign_keyring_t load_keys() {
    minisign_keyring_t ring = minisign_load_keys(board_path(kKeysDir));
    for (const std::string &file : ring.unreadable)
        LOG("rk_upgrade_start", "%s/%s holds no minisign public key; only signed images are accepted\n", kKeysDir,
            log_escape(file).c_str());
    return ring;
}

}  // namespace

int rk_userdata_clean() { return recreate_user_dirs() | rk_mqtt_remove(); }

// The password file is not removed here: the erase route replaces it with
// the default line in one step, so there is never a moment without one.
int rk_userdata_erase() { return recreate_user_dirs() | rk_mqtt_remove(); }

std::string rk_upgrade_command(int i) {
    const boot_image_t &b = kBootImages[i];
    return "dd if=" + shell_path(b.image) + " of=" + shell_path(b.device) + " && rm " + shell_path(b.image);
}

int rk_upgrade_start() {
    std::lock_guard<std::mutex> lock(firmware_images_mtx);
    // With a key installed, every image present is checked before any is
    // written; one that fails keeps them all where they are.
    const minisign_keyring_t ring = load_keys();
    std::string signed_by[kBootImageCount];
    if (ring.keyed()) {
        bool refused = false;
        for (int i = 0; i < kBootImageCount; ++i) {
            const boot_image_t &b = kBootImages[i];
            if (!exists(board_path(b.image))) continue;
            const signature_check_t check = minisign_check_image(board_path(b.image), b.name, ring);
            if (check.state == signature_state_t::good) {
                signed_by[i] = check.key_id;
                continue;
            }
            LOG("rk_upgrade_start", "%s: %s\n", b.name, signature_check_text(check).c_str());
            refused = true;
        }
        if (refused) return kImageRefused;
    }

    int result = 0;
    bool written = false;
    for (int i = 0; i < kBootImageCount; ++i) {
        const boot_image_t &b = kBootImages[i];
        if (!exists(board_path(b.image))) continue;
        if (ring.keyed() && signed_by[i].empty()) continue;  // not there when checked: never unchecked
        if (!image_fits(b)) {
            result |= kImageRefused;
            continue;
        }
        const int status = run(rk_upgrade_command(i));
        result |= status;
        written = true;
        if (signed_by[i].empty()) continue;
        LOG("rk_upgrade_start", "%s: signed by key %s, %s %s\n", b.name, signed_by[i].c_str(),
            status == 0 ? "written to" : "write failed for", b.device);
        // The signature goes with its image; after a failed write both stay.
        if (status == 0) unlink((board_path(b.image) + ".minisig").c_str());
    }
    if (written) flush_file_systems();
    return result;
}

firmware_state_t rk_firmware_state() {
    firmware_state_t state;
    const minisign_keyring_t ring = minisign_load_keys(board_path(kKeysDir));
    state.keyed = ring.keyed();
    for (const minisign_key_t &k : ring.keys) state.key_ids.push_back(minisign_key_id_text(k.id));
    state.unreadable_keys = ring.unreadable;
    for (const boot_image_t &b : kBootImages) {
        struct stat st;
        if (stat(board_path(b.image).c_str(), &st) != 0) continue;
        firmware_image_state_t image;
        image.name = b.name;
        image.size = static_cast<long long>(st.st_size);
        image.signature_present = exists(board_path(b.image) + ".minisig");
        if (state.keyed) image.check = minisign_check_image(board_path(b.image), b.name, ring);
        state.images.push_back(image);
    }
    return state;
}

std::unique_lock<std::mutex> rk_firmware_upload_lock(const char *dir) {
    if (dir && std::strcmp(dir, kFirmwareDir) == 0) return std::unique_lock<std::mutex>(firmware_images_mtx);
    return std::unique_lock<std::mutex>();
}

int rk_system_reboot() {
    flush_file_systems();
    return run("reboot -nf");
}
