// SPDX-License-Identifier: MIT
// The HTTP control interface.
#pragma once

void web_server_start();
