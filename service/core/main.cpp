// SPDX-License-Identifier: MIT
// visiond: the camera's service. One argument; "1" starts the model program
// at once. Runs until the board reboots.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_secret.h"
#include "discovery.h"
#include "media.h"
#include "mqtt.h"
#include "program.h"
#include "result_document.h"
#include "rtsp.h"
#include "settings.h"
#include "web.h"

// A service started with a standard descriptor closed would hand that number
// to the next file it opens; the serial port must never be descriptor 0,
// which marks "not opened".
static void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

int main(int argc, char **argv) {
    keep_standard_descriptors_open();
    // Standard output is often a file or a pipe: keep its lines prompt.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string error;
    if (!settings_load(&error)) {
        std::fprintf(stderr, "visiond: %s\n", error.c_str());
        return 2;
    }
    board_secret_load();
    // Media teardown stops the program before it releases what the program uses.
    media_set_users_stop(rk_program_stop);
    rk_init();
    rk_mqtt_init();
    // The outputs that hear of every published result, told in this order.
    result_document_add_listener(mqtt_result_listener, nullptr);
    if (argc > 1 && std::atoi(argv[1]) == 1) rk_program_start();
    web_server_start();
    rtsp_server_start();
    discovery_start();
    for (;;) sleep(1);
}
