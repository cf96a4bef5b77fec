// SPDX-License-Identifier: MIT
// The board's power: starting visiond as the board boots it, and cutting it
// off hard, with every process it started, as a power cut would.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

struct visiond_boot_t {
    std::string binary;
    std::string argument;                       // "1" starts the program at once; "" passes none
    std::map<std::string, std::string> env;     // set on top of simboard's own environment
    std::string log_path;                       // visiond's output; "" leaves it on simboard's
};

// Starts visiond in a process group of its own. Returns its pid, or -1 with *error set.
pid_t visiond_power_on(const visiond_boot_t &boot, std::string *error);

// Kills visiond's whole process group and reaps it. Called while visiond is
// running or ended but not yet reaped: its pid then still holds the group's
// number, so the kill cannot reach a group that took the number since.
void visiond_power_off(pid_t pid);

// Reaps every ended child but visiond, which is left unreaped for
// visiond_power_off. Returns true when visiond has ended, with its wait
// status in *status.
bool visiond_reap_others(pid_t visiond, int *status);

// Describes a wait status: "exit status 2", "signal 11".
std::string visiond_status_text(int status);
