// SPDX-License-Identifier: MIT
// Maintenance operations behind the information and system routes. Free
// functions without state; the shell operations run fixed command lines
// (board paths quoted) through system() and give its raw status. Clean and
// erase also remove the MQTT settings, which turns that output off.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "device_info.h"
#include "minisign.h"

int rk_userdata_clean();   // 0, or -1 when a directory could not be recreated or the MQTT settings stay
int rk_userdata_erase();   // as clean; the erase route then replaces the password file
int rk_upgrade_start();    // the ORed statuses of the boot image writes, 0 when none ran
int rk_system_reboot();    // the status of "reboot -nf", if the process still runs

// The boot images, in the order they are written: env, idblock, uboot,
// recovery. The command line that writes image i (0 to 3) to its flash
// partition and removes it after a good write.
constexpr int kBootImageCount = 4;
std::string rk_upgrade_command(int i);
// rk_upgrade_start does not write an empty image, nor one larger than its
// partition: such an image stays, is logged, and ORs -1 into the result.
//
// Signed images: with a minisign public key ("*.pub") in
// /oem/usr/share/keys, rk_upgrade_start first checks every present image
// against its "<image>.minisig"; when one fails, nothing is written, the
// images stay, one log line per failed image says why, and the result is -1.
// Without a key file it is as above. A written signed image's log line names
// the key.

// What the admin page shows before a write: the keys and, for each image
// present, its size and signature check (only with keys).
struct firmware_image_state_t {
    std::string name;  // "env.img"
    long long size = 0;
    bool signature_present = false;
    signature_check_t check;
};
struct firmware_state_t {
    bool keyed = false;
    std::vector<std::string> key_ids;
    std::vector<std::string> unreadable_keys;
    std::vector<firmware_image_state_t> images;
};
firmware_state_t rk_firmware_state();

// Held by an upload while it writes a segment into `dir`: the firmware
// folder's lock (never during an upgrade), else no lock.
std::unique_lock<std::mutex> rk_firmware_upload_lock(const char *dir);
