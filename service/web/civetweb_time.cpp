// SPDX-License-Identifier: MIT
// CivetWeb, as the distribution builds it, formats the Date header of every
// reply with gmtime(), whose result lives in one static buffer of the C
// library; its worker threads reply at the same time and overwrite each
// other's result. This definition takes the C library's place for the whole
// process (the executable's symbols come first) and keeps one result per
// thread.
#include <time.h>

#include "civetweb_time.h"

extern "C" struct tm *gmtime(const time_t *t) {
    static thread_local struct tm result;
    return gmtime_r(t, &result);
}

void civetweb_time_use_per_thread_results() {}
