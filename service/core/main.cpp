// visiond: the camera's service. One argument; "1" starts the model program
// at once. Runs until the board reboots.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "media.h"
#include "program.h"
#include "settings.h"
#include "web.h"

int main(int argc, char **argv) {
    // Standard output is often a file or a pipe: keep its lines prompt.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string error;
    if (!settings_load(&error)) {
        std::fprintf(stderr, "visiond: %s\n", error.c_str());
        return 2;
    }
    rk_init();
    if (argc > 1 && std::atoi(argv[1]) == 1) rk_program_start();
    web_server_start();
    for (;;) sleep(1);
}
