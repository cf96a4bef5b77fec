// SPDX-License-Identifier: MIT
// Video input device 0 and its binding to pipe 0: configured (attributes
// set), enabled, bound. The device comes up in the state that
// VISIOND_SIM_VI_PRESET names (sim_settings.h); an enabled preset is also
// bound to pipe 0, as the earlier user that enabled it would have done.
#pragma once

namespace sim {

// Device state from the preset (at RK_MPI_SYS_Init).
void camera_device_power_on();
void camera_device_shutdown();

// Whether pipe 0 is fed by an enabled device.
bool camera_device_ready();

}  // namespace sim
