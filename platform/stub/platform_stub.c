// SPDX-License-Identifier: MIT
#include "platform_stub.h"

#include <stdio.h>
#include <stdlib.h>

// The name goes to stderr before abort(), so the message shows which stub was reached.
void platform_stub_called(const char *name) {
    fprintf(stderr, "platform stub: %s called: this build has no vendor library behind it\n", name);
    abort();
}
