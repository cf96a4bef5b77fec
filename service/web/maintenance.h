// SPDX-License-Identifier: MIT
// Maintenance operations behind the information and system routes. Free
// functions without state; the shell operations run fixed command lines
// (board paths quoted) through system() and give its raw status. Clean and
// erase also remove the MQTT settings, which turns that output off.
#pragma once

#include <string>

#include "device_info.h"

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
