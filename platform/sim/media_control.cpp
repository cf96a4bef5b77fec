// SPDX-License-Identifier: MIT
#include "media_control.h"

#include "isp_engine.h"
#include "media_system.h"

namespace sim {

void media_reset() {
    media_shutdown_all();
    isp_reset();
}

}  // namespace sim
