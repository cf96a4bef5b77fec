// SPDX-License-Identifier: MIT
// The media system's own state: RK_MPI_SYS_Init opens the platform, and
// every video input, encoder and region call needs it open.
#pragma once

namespace sim {

bool media_sys_open();

// Takes every device, channel, region and block down, as RK_MPI_SYS_Exit
// does, and forgets the open state.
void media_shutdown_all();

}  // namespace sim
