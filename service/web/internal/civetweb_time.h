// SPDX-License-Identifier: MIT
// Gives each thread its own gmtime() result (see civetweb_time.cpp).
#pragma once

// Called once by web_server_start, so the replacement is linked in.
void civetweb_time_use_per_thread_results();
